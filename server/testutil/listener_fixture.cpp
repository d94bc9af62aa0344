/*
 * Helpers for testing a `Listener` from the outside: the fixture runs one with a scripted log
 * service and a query service, and free functions talk to it over raw loopback sockets or shell
 * commands and take apart gRPC-Web bodies. `SetUp` creates the services, a test then calls `start`
 * with its options, and `TearDown` stops the listener while the services still exist. Handlers
 * count cancellations in atomics that the test reads through the fixture.
 */
#include "server/testutil/listener_fixture.h"

#include <arpa/inet.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "kelvarin/v1/debug_log.grpc.pb.h"
#include "kelvarin/v1/query.grpc.pb.h"

namespace kelvarin::server::testing {

// Splits a body into frames of one flag byte, a four-byte big-endian length and the payload.
// Length bytes 00 00 01 02 mean 258. On an error that ends parsing early, the reply keeps the
// frames read so far.
WebReply parse_web_body(grpc_web::Mode mode, std::string body) {
  WebReply r;
  if (mode == grpc_web::Mode::Text) {
    auto decoded = grpc_web::base64_decode(body);
    if (!decoded) {
      r.error = "body is not base64";
      return r;
    }
    body = *decoded;
  }
  size_t pos = 0;
  while (pos + 5 <= body.size()) {
    uint8_t flag = static_cast<uint8_t>(body[pos]);
    uint32_t len = uint32_t(uint8_t(body[pos + 1])) << 24 | uint32_t(uint8_t(body[pos + 2])) << 16 |
                   uint32_t(uint8_t(body[pos + 3])) << 8 | uint32_t(uint8_t(body[pos + 4]));
    pos += 5;
    if (pos + len > body.size()) {
      r.error = "truncated frame";
      return r;
    }
    std::string payload = body.substr(pos, len);
    pos += len;
    if (flag == grpc_web::kMessageFlag) {
      if (r.trailers_seen) r.error = "message after trailers";
      r.messages.push_back(payload);
      continue;
    }
    // Every flag other than the message flag is treated as a trailer frame, a block of name and
    // value lines separated by CRLF.
    r.trailers_seen = true;
    size_t p = 0;
    while (p < payload.size()) {
      size_t nl = payload.find("\r\n", p);
      // Without a final CRLF `nl` is npos, and `substr` then takes the rest of the payload.
      std::string line = payload.substr(p, nl - p);
      p = nl == std::string::npos ? payload.size() : nl + 2;
      // Splits at the first colon, so a value may contain colons itself, as an address with a port
      // does. A repeated name keeps its last value.
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.trailers[line.substr(0, colon)] = value;
    }
  }
  // One to four bytes left over are too few for a frame header and end the loop above without an
  // error of their own.
  if (pos != body.size()) r.error = "trailing bytes";
  return r;
}

// Runs the command through the shell and blocks until it ends, collecting its output first;
// `pclose` then yields the exit status.
CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::string full = command + " 2>&1";
  FILE* p = ::popen(full.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int status = ::pclose(p);
  // The exit code is meaningful only after a normal exit; an end by signal is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool have_program(const std::string& program) {
  return run_command("command -v " + shell_quote(program)).exit_code == 0;
}

// Inside single quotes the shell treats every character literally except the quote itself. So a
// quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
// argument becomes '' and is still passed as an argument.
std::string shell_quote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// Replaces the content of an existing file; the stream is flushed and closed when it goes out of
// scope.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {

// GetLogs echoes: the request's cursor as next_cursor, the limit as the one unreachable node, the
// milliseconds left before the call's deadline as dropped_events, the
// "x-echo-bin" entry back as initial metadata and as "x-trail-bin" trailing metadata. A limit of
// 999 fails with INVALID_ARGUMENT and a message that needs percent-encoding; a limit of 998 waits
// the number of milliseconds the cursor names before it answers, unless the client cancels first
// (counted in cancelled_calls). StreamLogs sends three
// events with node ids 1, 2, 3 (600 ms apart when the request has a filter); asked with local_only,
// it sends one event and then waits quietly until the client cancels.
class TestLogService final : public v1::LogService::Service {
 public:
  grpc::Status GetLogs(grpc::ServerContext* ctx, const v1::GetLogsRequest* req,
                       v1::GetLogsResponse* resp) override {
    auto it = ctx->client_metadata().find("x-echo-bin");
    if (it != ctx->client_metadata().end()) {
      // Metadata values are not null-terminated and a binary one may contain zero bytes, so the
      // copy goes by length.
      std::string v(it->second.data(), it->second.size());
      ctx->AddInitialMetadata("x-echo-bin", v);
      ctx->AddTrailingMetadata("x-trail-bin", v);
    }
    // Added before the limit is examined, so calls that fail or are cancelled carry these trailers
    // too.
    ctx->AddTrailingMetadata("x-note", "plain");
    ctx->AddTrailingMetadata("x-ascii-bin", "abcd");
    if (req->limit() == 999) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "limit 999 is wrong: 100% \xc3\xbc");
    }
    if (req->limit() == 998) {
      // The cursor must be a decimal number here, as `std::stoi` throws on anything else.
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(req->cursor()));
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ctx->IsCancelled()) {
        ++cancelled_calls;
        return grpc::Status::CANCELLED;
      }
    }
    resp->set_next_cursor(req->cursor());
    // The time left before the call's deadline, in milliseconds (0 without one).
    if (ctx->deadline() != std::chrono::system_clock::time_point::max()) {
      auto left = ctx->deadline() - std::chrono::system_clock::now();
      // At least 1, because 0 stands for a call without a deadline; a deadline that has just
      // passed therefore also shows as 1.
      resp->set_dropped_events(static_cast<uint64_t>(std::max<int64_t>(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    }
    resp->add_unreachable_nodes(req->limit());
    return grpc::Status::OK;
  }

  grpc::Status StreamLogs(grpc::ServerContext* ctx, const v1::StreamLogsRequest* req,
                          grpc::ServerWriter<v1::StreamLogsResponse>* writer) override {
    if (req->local_only()) {
      // A live stream that goes quiet after its first event, until the client goes away.
      v1::StreamLogsResponse r;
      r.mutable_event()->set_node_id(1);
      writer->Write(r);
      // The cap ends the handler even if the cancellation never arrives, so that a failing test
      // does not hang; such an end is not counted.
      auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (!ctx->IsCancelled() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (ctx->IsCancelled()) ++cancelled_streams;
      return grpc::Status::OK;
    }
    for (uint64_t i = 1; i <= 3; ++i) {
      // With a filter, the events come slowly: the bridge looks at the connection in between.
      if (req->has_filter() && i > 1) std::this_thread::sleep_for(std::chrono::milliseconds(600));
      if (ctx->IsCancelled()) return grpc::Status::CANCELLED;
      v1::StreamLogsResponse r;
      r.mutable_event()->set_node_id(i);
      if (!writer->Write(r)) break;
    }
    return grpc::Status::OK;
  }

  // Atomic because handlers increment them on server threads while the test reads them. A client
  // sees its call end before the handler notices, up to about 10 ms later, so a test should wait
  // for the count rather than read it once.
  std::atomic<int> cancelled_streams{0};
  std::atomic<int> cancelled_calls{0};
};

}  // namespace

struct ListenerFixture::Services {
  TestLogService log;
  v1::QueryService::Service query;  // every method UNIMPLEMENTED
};

ListenerFixture::ListenerFixture() = default;
// Defined here, where `Services` is a complete type, as destroying its owner requires.
ListenerFixture::~ListenerFixture() = default;

void ListenerFixture::SetUp() { services_ = std::make_unique<Services>(); }

// The listener holds pointers into `services_`, so it must stop first. A test that never called
// `start` has no listener to shut down.
void ListenerFixture::TearDown() {
  if (listener_) listener_->shutdown();
  listener_.reset();
}

// Both services are registered before the listener starts. A failed assertion returns from this
// function alone, so the calling test continues unless it checks for a fatal failure.
void ListenerFixture::start(ListenerOptions options) {
  listener_ = std::make_unique<Listener>(std::move(options));
  listener_->add_service(&services_->query);
  listener_->add_service(&services_->log);
  auto started = listener_->start();
  ASSERT_TRUE(started) << started.error().display();
}

}  // namespace kelvarin::server::testing

namespace kelvarin::server::testing {

int ListenerFixture::cancelled_streams() const { return services_->log.cancelled_streams.load(); }

int ListenerFixture::cancelled_calls() const { return services_->log.cancelled_calls.load(); }

// Connects to the loopback address; the caller owns the descriptor and closes it. The receive
// timeout keeps a test from blocking forever on a silent server, but 0 means no timeout.
int connect_raw(uint16_t port, int receive_timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{receive_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// True on an orderly close alone. A timeout or a reset gives -1 and hence false, and so does
// pending data, of which one byte is consumed.
bool closed_by_server(int fd) {
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

// Stops at a close, an error or the receive timeout alike and returns what arrived until then. On
// a connection kept open it takes the full timeout.
std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may accept part of the data, hence the loop. Without MSG_NOSIGNAL, writing to a
    // connection closed by the peer would raise SIGPIPE and kill the test process instead of
    // returning an error.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace kelvarin::server::testing
