#include "server/listener.h"

#include <arpa/inet.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

#include "kelvarin/v1/debug_log.grpc.pb.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/grpc_web.h"
#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::closed_by_server;
using testing::CommandResult;
using testing::connect_raw;
using testing::ListenerFixture;
using testing::parse_web_body;
using testing::read_file;
using testing::read_to_end;
using testing::run_command;
using testing::send_all;
using testing::shell_quote;
using testing::WebReply;
using testing::write_file;

const std::string kGetLogs = "/kelvarin.v1.LogService/GetLogs";
const std::string kStreamLogs = "/kelvarin.v1.LogService/StreamLogs";
const std::string kExecuteCypher = "/kelvarin.v1.QueryService/ExecuteCypher";
const std::string kBinary("\x00\x01\xfe\xffraw", 7);

std::shared_ptr<grpc::Channel> channel_to(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

uint64_t count_of(const RpcMetricsSnapshot& s, std::string_view method) {
  for (const MethodStat& m : s.methods) {
    if (m.method == method) return m.count;
  }
  return 0;
}

// An HTTP response as curl saw it.
struct HttpReply {
  int status = 0;
  std::multimap<std::string, std::string> headers;
  std::string body;
  std::string curl_output;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

class Curl {
 public:
  explicit Curl(const std::string& dir) : dir_(dir) {}

  HttpReply request(const std::string& method, const std::string& url,
                    const std::vector<std::string>& headers, std::string_view body) {
    std::string body_file = dir_ + "/req.bin";
    std::string head_file = dir_ + "/head.txt";
    std::string out_file = dir_ + "/resp.bin";
    write_file(body_file, body);
    std::string cmd = "curl -sS --http1.1 --max-time 20 -X " + method + " -D " +
                      shell_quote(head_file) + " -o " + shell_quote(out_file);
    for (const std::string& h : headers) cmd += " -H " + shell_quote(h);
    if (method == "POST") cmd += " --data-binary @" + shell_quote(body_file);
    cmd += " " + shell_quote(url);
    HttpReply reply;
    reply.curl_output = run_command(cmd).output;
    std::string head = read_file(head_file);
    size_t pos = 0;
    while (pos < head.size()) {
      size_t nl = head.find("\r\n", pos);
      if (nl == std::string::npos) nl = head.size();
      std::string line = head.substr(pos, nl - pos);
      pos = nl + 2;
      if (line.starts_with("HTTP/")) {
        // A 100 Continue head may come first; the last status line wins.
        reply.status = std::stoi(line.substr(9, 3));
        reply.headers.clear();
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      reply.headers.emplace(name, value);
    }
    reply.body = read_file(out_file);
    return reply;
  }

 private:
  std::string dir_;
};

class ListenerTest : public ListenerFixture {};

TEST_F(ListenerTest, NativeGrpcCallsReachServicesAndAreTimed) {
  start();
  auto channel = channel_to(address());
  v1::LogService::Stub log(channel);
  {
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-echo-bin", kBinary);
    v1::GetLogsRequest req;
    req.set_cursor("abc");
    req.set_limit(7);
    v1::GetLogsResponse resp;
    grpc::Status st = log.GetLogs(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.next_cursor(), "abc");
    ASSERT_EQ(resp.unreachable_nodes_size(), 1);
    EXPECT_EQ(resp.unreachable_nodes(0), 7u);
    auto md = ctx.GetServerTrailingMetadata().find("x-trail-bin");
    ASSERT_NE(md, ctx.GetServerTrailingMetadata().end());
    EXPECT_EQ(std::string(md->second.data(), md->second.size()), kBinary);
  }
  {
    v1::QueryService::Stub query(channel);
    grpc::ClientContext ctx;
    v1::CypherRequest req;
    v1::CypherResponse resp;
    EXPECT_EQ(query.ExecuteCypher(&ctx, req, &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  }
  // Paths no service serves: answered UNIMPLEMENTED, and those of the node's package counted
  // under one row however many there are.
  grpc::GenericStub generic(channel);
  for (std::string path : {"/kelvarin.v1.Invented/A", "/kelvarin.v1.Invented/B", "/other.Svc/M"}) {
    grpc::ClientContext ctx;
    grpc::ByteBuffer out;
    grpc::Slice empty("");
    grpc::ByteBuffer in(&empty, 1);
    grpc::Status st;
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out, [&](grpc::Status s) {
      std::lock_guard lock(mu);
      st = s;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED) << path;
    EXPECT_EQ(st.error_message(), "this node does not serve " + path);
  }
  {
    // A long path is cut at a character boundary: here the 200th byte falls inside "\u00e9".
    const std::string path = "/other.Svc/" + std::string(188, 'm') + "\xC3\xA9" + std::string(50, 'n');
    grpc::ClientContext ctx;
    grpc::ByteBuffer out;
    grpc::Slice empty("");
    grpc::ByteBuffer in(&empty, 1);
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out,
                      [&](grpc::Status s) { done.set_value(std::move(s)); });
    const grpc::Status st = done.get_future().get();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(),
              "this node does not serve /other.Svc/" + std::string(188, 'm') + "\xE2\x80\xA6");
  }
  RpcMetricsSnapshot s = listener().metrics()->snapshot();
  EXPECT_EQ(count_of(s, kGetLogs), 1u);
  EXPECT_EQ(count_of(s, kExecuteCypher), 1u);
  EXPECT_EQ(count_of(s, kUnservedMethod), 2u);
  EXPECT_EQ(s.methods.size(), 3u);
  EXPECT_EQ(s.total_requests, 4u);
}

TEST_F(ListenerTest, ServedServicesEndWithBothReflectionVersions) {
  start();
  EXPECT_EQ(listener().served_services(),
            (std::vector<std::string>{"kelvarin.v1.QueryService", "kelvarin.v1.LogService",
                                      "grpc.reflection.v1.ServerReflection",
                                      "grpc.reflection.v1alpha.ServerReflection"}));
}

TEST_F(ListenerTest, ReceiveLimitIsAboveTheStockFourMebibytes) {
  ListenerOptions options;
  options.max_receive_message_bytes = 6u << 20;
  start(options);
  v1::LogService::Stub log(channel_to(address()));
  for (auto [size, code] : {std::pair{5u << 20, grpc::StatusCode::OK},
                            std::pair{7u << 20, grpc::StatusCode::RESOURCE_EXHAUSTED}}) {
    grpc::ClientContext ctx;
    v1::GetLogsRequest req;
    req.set_cursor(std::string(size, 'c'));
    v1::GetLogsResponse resp;
    grpc::Status st = log.GetLogs(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), code) << size << " " << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(resp.next_cursor().size(), size);
    }
  }
  EXPECT_GE(kMaxReceiveMessageBytes, 16u << 20);
}

TEST(ListenAddress, HostAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:50051", true, "127.0.0.1", 50051},
      {"localhost:0", true, "localhost", 0},
      {"[::1]:8080", true, "::1", 8080},
      {"0.0.0.0:65535", true, "0.0.0.0", 65535},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"[::1]:", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
      {":8080", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(split_host_port(c.text, host, port), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  EXPECT_EQ((BoundSocket{-1, "::1", 80}.address()), "[::1]:80");
  EXPECT_EQ((BoundSocket{-1, "127.0.0.1", 80}.address()), "127.0.0.1:80");
  EXPECT_EQ(ServeError::transport("boom").display(), "boom");
  EXPECT_EQ(ServeError::bind("1.2.3.4:5", "Permission denied").display(),
            "failed to bind 1.2.3.4:5: Permission denied");
}

TEST_F(ListenerTest, Ipv6LoopbackServesBothProtocols) {
  start(ListenerOptions{.listen = "[::1]:0"});
  EXPECT_EQ(address(), "[::1]:" + std::to_string(port()));
  v1::LogService::Stub log(channel_to(address()));
  grpc::ClientContext ctx;
  v1::GetLogsRequest req;
  req.set_cursor("six");
  v1::GetLogsResponse resp;
  ASSERT_TRUE(log.GetLogs(&ctx, req, &resp).ok());
  EXPECT_EQ(resp.next_cursor(), "six");
  Curl curl(dir_.path());
  HttpReply reply =
      curl.request("POST", "http://" + address() + kGetLogs,
                   {"content-type: application/grpc-web", "origin: http://[::1]:9999"},
                   grpc_web::encode_frame(grpc_web::Mode::Binary, 0, req.SerializeAsString()));
  EXPECT_EQ(reply.status, 200) << reply.curl_output;
  EXPECT_EQ(reply.header("access-control-allow-origin"), "http://[::1]:9999");
  EXPECT_EQ(parse_web_body(grpc_web::Mode::Binary, reply.body).trailers["grpc-status"], "0");
}

TEST_F(ListenerTest, BindingAPortInUseFails) {
  start();
  ListenerOptions same;
  same.listen = address();
  Listener second(same);
  auto r = second.start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ServeError::Kind::Bind);
  EXPECT_EQ(r.error().display(), "failed to bind " + address() + ": Address already in use");
  ListenerOptions nonsense;
  nonsense.listen = "nonsense";
  Listener bad(nonsense);
  ASSERT_FALSE(bad.start());
}

TEST_F(ListenerTest, GrpcWebThroughCurlInBothForms) {
  start();
  Curl curl(dir_.path());
  const std::string base = "http://" + address();
  struct Case {
    grpc_web::Mode mode;
    const char* content_type;
  };
  const Case forms[] = {
      {grpc_web::Mode::Binary, "application/grpc-web+proto"},
      {grpc_web::Mode::Text, "application/grpc-web-text"},
  };
  for (const Case& form : forms) {
    SCOPED_TRACE(form.content_type);
    auto frame = [&](const google::protobuf::Message& m) {
      return grpc_web::encode_frame(form.mode, grpc_web::kMessageFlag, m.SerializeAsString());
    };
    const std::vector<std::string> headers = {std::string("content-type: ") + form.content_type,
                                              "x-grpc-web: 1",
                                              "x-echo-bin: " + grpc_web::base64_encode(kBinary)};
    {
      v1::GetLogsRequest req;
      req.set_cursor("web");
      req.set_limit(3);
      HttpReply reply = curl.request("POST", base + kGetLogs, headers, frame(req));
      ASSERT_EQ(reply.status, 200) << reply.curl_output;
      EXPECT_TRUE(reply.header("content-type")
                      .starts_with(form.mode == grpc_web::Mode::Text
                                       ? "application/grpc-web-text"
                                       : "application/grpc-web+proto"));
      // Binary metadata travels in base64 both ways.
      EXPECT_EQ(reply.header("x-echo-bin"), grpc_web::base64_encode(kBinary));
      WebReply web = parse_web_body(form.mode, reply.body);
      ASSERT_EQ(web.error, "");
      ASSERT_EQ(web.messages.size(), 1u);
      v1::GetLogsResponse resp;
      ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
      EXPECT_EQ(resp.next_cursor(), "web");
      ASSERT_TRUE(web.trailers_seen);
      EXPECT_EQ(web.trailers["grpc-status"], "0");
      EXPECT_EQ(web.trailers["x-trail-bin"], grpc_web::base64_encode(kBinary));
      EXPECT_EQ(web.trailers["x-note"], "plain");
      EXPECT_EQ(web.trailers["x-ascii-bin"], "YWJjZA==");
    }
    {
      v1::GetLogsRequest req;
      req.set_limit(999);
      HttpReply reply = curl.request("POST", base + kGetLogs, headers, frame(req));
      ASSERT_EQ(reply.status, 200) << reply.curl_output;
      WebReply web = parse_web_body(form.mode, reply.body);
      ASSERT_EQ(web.error, "");
      EXPECT_TRUE(web.messages.empty());
      EXPECT_EQ(web.trailers["grpc-status"], "3");
      EXPECT_EQ(web.trailers["grpc-message"], "limit 999 is wrong: 100%25 %C3%BC");
    }
    {
      v1::StreamLogsRequest req;
      HttpReply reply = curl.request("POST", base + kStreamLogs, headers, frame(req));
      ASSERT_EQ(reply.status, 200) << reply.curl_output;
      WebReply web = parse_web_body(form.mode, reply.body);
      ASSERT_EQ(web.error, "");
      ASSERT_EQ(web.messages.size(), 3u);
      for (uint64_t i = 0; i < 3; ++i) {
        v1::StreamLogsResponse resp;
        ASSERT_TRUE(resp.ParseFromString(web.messages[i]));
        EXPECT_EQ(resp.event().node_id(), i + 1);
      }
      EXPECT_EQ(web.trailers["grpc-status"], "0");
    }
    {
      // An unimplemented method of a served service, through the bridge.
      v1::CypherRequest req;
      HttpReply reply = curl.request("POST", base + kExecuteCypher, headers, frame(req));
      WebReply web = parse_web_body(form.mode, reply.body);
      EXPECT_EQ(web.trailers["grpc-status"], "12");
    }
  }
  {
    // A large body (curl asks "Expect: 100-continue" first) and an answer of the same size.
    v1::GetLogsRequest req;
    req.set_cursor(std::string(3u << 20, 'z'));
    HttpReply reply =
        curl.request("POST", base + kGetLogs, {"content-type: application/grpc-web-text"},
                     grpc_web::encode_frame(grpc_web::Mode::Text, grpc_web::kMessageFlag,
                                            req.SerializeAsString()));
    ASSERT_EQ(reply.status, 200) << reply.curl_output;
    WebReply web = parse_web_body(grpc_web::Mode::Text, reply.body);
    ASSERT_EQ(web.messages.size(), 1u) << web.error;
    v1::GetLogsResponse resp;
    ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
    EXPECT_EQ(resp.next_cursor(), req.cursor());
  }
  {
    // HTTP/1.0 has no chunked answers: the whole body comes with its length, then the close.
    v1::GetLogsRequest req;
    req.set_cursor("old");
    std::string body = grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                              req.SerializeAsString());
    write_file(dir_.sub("old.bin"), body);
    CommandResult r =
        run_command("curl -sS --http1.0 --max-time 20 -D - -o " + shell_quote(dir_.sub("old.out")) +
                    " -H 'content-type: application/grpc-web' --data-binary @" +
                    shell_quote(dir_.sub("old.bin")) + " " + shell_quote(base + kGetLogs));
    EXPECT_NE(r.output.find("content-length: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("transfer-encoding"), std::string::npos) << r.output;
    WebReply web = parse_web_body(grpc_web::Mode::Binary, read_file(dir_.sub("old.out")));
    ASSERT_EQ(web.messages.size(), 1u) << web.error;
    EXPECT_EQ(web.trailers["grpc-status"], "0");
  }
  // The metrics layer saw the translated paths.
  RpcMetricsSnapshot s = listener().metrics()->snapshot();
  EXPECT_EQ(count_of(s, kGetLogs), 6u);
  EXPECT_EQ(count_of(s, kStreamLogs), 2u);
  EXPECT_EQ(count_of(s, kExecuteCypher), 2u);
}

TEST_F(ListenerTest, MalformedGrpcWebBodiesGetAStatusNotAHang) {
  start();
  Curl curl(dir_.path());
  const std::string url = "http://" + address() + kGetLogs;
  struct Case {
    const char* name;
    const char* content_type;
    std::string body;
    const char* status;
  };
  const Case cases[] = {
      {"truncated frame", "application/grpc-web",
       std::string("\x00\x00\x00\x00\x09"
                   "ab",
                   7),
       "13"},
      {"compressed frame", "application/grpc-web", std::string("\x01\x00\x00\x00\x00", 5), "13"},
      {"bad base64", "application/grpc-web-text", "AAAA*AAA", "13"},
  };
  for (const Case& c : cases) {
    HttpReply reply =
        curl.request("POST", url, {std::string("content-type: ") + c.content_type}, c.body);
    ASSERT_EQ(reply.status, 200) << c.name << reply.curl_output;
    WebReply web = parse_web_body(grpc_web::mode_of(c.content_type).value(), reply.body);
    EXPECT_EQ(web.trailers["grpc-status"], c.status) << c.name;
  }
  // The call's deadline comes from grpc-timeout.
  v1::GetLogsRequest req;
  std::string frame = grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                             req.SerializeAsString());
  struct Deadline {
    const char* timeout;
    const char* status;
    uint64_t min_ms, max_ms;  // time left as the service saw it
  };
  for (const Deadline& d : {Deadline{"10S", "0", 5000, 10000}, Deadline{"2M", "0", 60000, 120000},
                            Deadline{"soon", "3", 0, 0}}) {
    HttpReply reply = curl.request(
        "POST", url,
        {"content-type: application/grpc-web", std::string("grpc-timeout: ") + d.timeout}, frame);
    WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
    EXPECT_EQ(web.trailers["grpc-status"], d.status) << d.timeout;
    if (web.messages.size() == 1) {
      v1::GetLogsResponse resp;
      ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
      EXPECT_GE(resp.dropped_events(), d.min_ms) << d.timeout;
      EXPECT_LE(resp.dropped_events(), d.max_ms) << d.timeout;
    }
  }
  // Not gRPC-Web at all.
  EXPECT_EQ(curl.request("POST", url, {"content-type: application/json"}, "{}").status, 415);
  EXPECT_EQ(curl.request("GET", "http://" + address() + "/", {}, "").status, 404);
}

TEST_F(ListenerTest, CorsAllowsLoopbackOriginsOnly) {
  ListenerOptions options;
  options.cors.extra_origins = {"https://console.example.org"};
  start(options);
  Curl curl(dir_.path());
  const std::string url = "http://" + address() + kGetLogs;
  const std::vector<std::string> preflight = {"access-control-request-method: POST",
                                              "access-control-request-headers: content-type"};
  for (std::string origin : {"http://localhost:5173", "http://127.0.0.1:8080", "http://[::1]:3000",
                             "https://console.example.org"}) {
    SCOPED_TRACE(origin);
    std::vector<std::string> h = preflight;
    h.push_back("origin: " + origin);
    HttpReply reply = curl.request("OPTIONS", url, h, "");
    EXPECT_EQ(reply.status, 204);
    EXPECT_EQ(reply.header("access-control-allow-origin"), origin);
    EXPECT_EQ(reply.header("access-control-allow-methods"), "*");
    EXPECT_EQ(reply.header("access-control-allow-headers"), "*");
    EXPECT_EQ(reply.header("access-control-expose-headers"), "*");
    EXPECT_EQ(reply.headers.count("access-control-max-age"), 0u);
    EXPECT_EQ(reply.headers.count("access-control-allow-credentials"), 0u);
    EXPECT_EQ(reply.headers.count("content-length"), 0u);
  }
  for (std::string origin : {"http://evil.example", "http://localhost.evil.example", "null"}) {
    SCOPED_TRACE(origin);
    std::vector<std::string> h = preflight;
    h.push_back("origin: " + origin);
    HttpReply reply = curl.request("OPTIONS", url, h, "");
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.headers.count("access-control-allow-origin"), 0u);
    // A request that skips the preflight is refused before it reaches the service.
    v1::GetLogsRequest req;
    HttpReply post =
        curl.request("POST", url, {"content-type: application/grpc-web", "origin: " + origin},
                     grpc_web::encode_frame(grpc_web::Mode::Binary, 0, req.SerializeAsString()));
    EXPECT_EQ(post.status, 403);
    EXPECT_EQ(post.headers.count("access-control-allow-origin"), 0u);
  }
  EXPECT_EQ(count_of(listener().metrics()->snapshot(), kGetLogs), 0u);
  // An allowed origin's call carries the CORS headers on the answer.
  v1::GetLogsRequest req;
  HttpReply post = curl.request(
      "POST", url, {"content-type: application/grpc-web", "origin: http://localhost:5173"},
      grpc_web::encode_frame(grpc_web::Mode::Binary, 0, req.SerializeAsString()));
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.header("access-control-allow-origin"), "http://localhost:5173");
  EXPECT_EQ(post.header("access-control-expose-headers"), "*");
  EXPECT_EQ(count_of(listener().metrics()->snapshot(), kGetLogs), 1u);
}

TEST_F(ListenerTest, SilentAndSurplusConnectionsAreClosed) {
  ListenerOptions options;
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  options.max_pending_connections = 2;
  start(options);
  int a = connect_raw(port());
  int b = connect_raw(port());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Both slots are taken by connections that say nothing: a third is closed on arrival.
  int c = connect_raw(port());
  EXPECT_TRUE(closed_by_server(c));
  // The silent ones are closed once their first bytes are overdue, and the slots come free.
  EXPECT_TRUE(closed_by_server(a));
  EXPECT_TRUE(closed_by_server(b));
  for (int fd : {a, b, c}) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  v1::LogService::Stub log(channel_to(address()));
  grpc::ClientContext ctx;
  v1::GetLogsRequest req;
  v1::GetLogsResponse resp;
  EXPECT_TRUE(log.GetLogs(&ctx, req, &resp).ok());
}

TEST_F(ListenerTest, HttpOneConnectionsBeyondTheLimitAreTurnedAwayButHttp2StillComesIn) {
  ListenerOptions options;
  options.max_http1_connections = 1;
  start(options);
  // One kept-alive HTTP/1.1 connection takes the only slot.
  int held = connect_raw(port());
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(held, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  char buf[512];
  ASSERT_GT(::recv(held, buf, sizeof buf, 0), 0);
  CommandResult second =
      run_command("curl -sS -o /dev/null -w '%{http_code}' http://" + address() + "/");
  EXPECT_EQ(second.output, "503");
  v1::LogService::Stub log(channel_to(address()));
  grpc::ClientContext ctx;
  v1::GetLogsRequest req;
  v1::GetLogsResponse resp;
  EXPECT_TRUE(log.GetLogs(&ctx, req, &resp).ok());
  ::close(held);
}

// Sends `piece` on `fd` again and again, a moment apart (each well within the idle timeout),
// until the server hangs up; everything the server sent meanwhile.
std::string reply_to_trickle(int fd, std::string_view piece) {
  std::atomic<bool> stop{false};
  std::thread trickler([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      if (!send_all(fd, piece)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::string reply;
  char chunk[512];
  ssize_t n;
  while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0) reply.append(chunk, static_cast<size_t>(n));
  stop.store(true);
  trickler.join();
  return reply;
}

// A connection turned away for want of a slot is held to the first-bytes deadline too, its
// request whole: one that trickles a head that never ends, or a chunked body's last chunk or
// trailer fields, still gets its 503 and is closed, instead of keeping a thread.
TEST_F(ListenerTest, ATurnedAwayConnectionTricklingItsRequestIsAnsweredAndClosed) {
  ListenerOptions options;
  options.max_http1_connections = 1;
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  start(options);
  int held = connect_raw(port());
  ASSERT_TRUE(send_all(held, "GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  char buf[512];
  ASSERT_GT(::recv(held, buf, sizeof buf, 0), 0);

  const std::string chunked = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (const std::string& start : {std::string("GET / HTTP/1.1\r\nx-trickle: "),
                                   chunked + "0;x-trickle=", chunked + "0\r\nx-trickle: "}) {
    const int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, start));
    const std::string reply = reply_to_trickle(fd, "a");
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 503 ")) << start << "\n" << reply;
  }
  ::close(held);
}

TEST_F(ListenerTest, ABrowserThatLeavesAQuietStreamCancelsIt) {
  start();
  v1::StreamLogsRequest req;
  req.set_local_only(true);
  write_file(dir_.sub("live.bin"),
             grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                    req.SerializeAsString()));
  // curl gives up after a second, while the stream is quiet.
  CommandResult r = run_command(
      "curl -sS --max-time 1 -o /dev/null -H 'content-type: "
      "application/grpc-web' --data-binary @" +
      shell_quote(dir_.sub("live.bin")) + " " + shell_quote("http://" + address() + kStreamLogs));
  EXPECT_NE(r.exit_code, 0);
  for (int i = 0; i < 200 && cancelled_streams() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cancelled_streams(), 1);
}

// An HTTP response as raw bytes taken apart: interim 1xx heads counted and skipped, a chunked
// body decoded, any other body read to the end of the connection.
struct RawReply {
  int interim = 0;
  int status = 0;
  std::string head;
  std::string body;
  bool complete = false;  // a chunked body reached its last chunk
};

RawReply parse_raw(const std::string& bytes) {
  RawReply r;
  size_t pos = 0;
  for (;;) {
    const size_t end = bytes.find("\r\n\r\n", pos);
    if (end == std::string::npos || bytes.compare(pos, 9, "HTTP/1.1 ") != 0) return r;
    r.head = bytes.substr(pos, end + 4 - pos);
    r.status = std::stoi(r.head.substr(9, 3));
    pos = end + 4;
    if (r.status >= 200) break;
    ++r.interim;
  }
  if (r.head.find("transfer-encoding: chunked\r\n") == std::string::npos) {
    r.body = bytes.substr(pos);
    return r;
  }
  for (;;) {
    const size_t eol = bytes.find("\r\n", pos);
    if (eol == std::string::npos) return r;
    const size_t size = std::stoul(bytes.substr(pos, eol - pos), nullptr, 16);
    pos = eol + 2;
    if (size == 0) {
      r.complete = true;
      return r;
    }
    if (pos + size + 2 > bytes.size()) return r;
    r.body += bytes.substr(pos, size);
    pos += size + 2;
  }
}

std::string web_post(const std::string& path, const std::string& version,
                     const std::string& message) {
  const std::string frame =
      grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag, message);
  return "POST " + path + " " + version +
         "\r\nHost: x\r\nContent-Type: application/grpc-web+proto\r\nContent-Length: " +
         std::to_string(frame.size()) + "\r\n\r\n" + frame;
}

// A client may end its sending side once the request is out and still read the answer; one that
// closes for good cancels the call.
TEST_F(ListenerTest, EndingTheSendingSideKeepsTheCallClosingCancelsIt) {
  start();
  v1::GetLogsRequest slow;
  slow.set_limit(998);
  slow.set_cursor("1200");  // waits well past the bridge's look at the connection
  {
    int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, web_post(kGetLogs, "HTTP/1.1", slow.SerializeAsString())));
    ::shutdown(fd, SHUT_WR);
    const RawReply reply = parse_raw(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 200) << reply.head;
    EXPECT_TRUE(reply.complete);
    WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
    EXPECT_EQ(web.error, "");
    EXPECT_EQ(web.trailers["grpc-status"], "0") << web.trailers["grpc-message"];
    ASSERT_EQ(web.messages.size(), 1u);
    v1::GetLogsResponse resp;
    ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
    EXPECT_EQ(resp.next_cursor(), "1200");
    EXPECT_EQ(cancelled_calls(), 0);
  }
  {
    // A stream whose answer begins while the client has already ended its side.
    v1::StreamLogsRequest paced;
    paced.mutable_filter();
    int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, web_post(kStreamLogs, "HTTP/1.1", paced.SerializeAsString())));
    ::shutdown(fd, SHUT_WR);
    const RawReply reply = parse_raw(read_to_end(fd));
    ::close(fd);
    EXPECT_TRUE(reply.complete);
    WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
    EXPECT_EQ(web.trailers["grpc-status"], "0") << web.trailers["grpc-message"];
    EXPECT_EQ(web.messages.size(), 3u);
  }
  {
    slow.set_cursor("30000");
    int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, web_post(kGetLogs, "HTTP/1.1", slow.SerializeAsString())));
    ::close(fd);
    for (int i = 0; i < 400 && cancelled_calls() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(cancelled_calls(), 1);
  }
}

// HTTP/1.0 has no chunks: the answer runs to the end of the connection and goes out as it comes,
// so a live stream reaches the client while it lasts and is not held in memory.
TEST_F(ListenerTest, AnHttp10StreamIsWrittenAsItComes) {
  start();
  v1::StreamLogsRequest live;
  live.set_local_only(true);  // one event, then quiet until the client leaves
  int fd = connect_raw(port());
  ASSERT_TRUE(send_all(fd, web_post(kStreamLogs, "HTTP/1.0", live.SerializeAsString())));
  std::string got;
  char buf[4096];
  for (;;) {
    const RawReply r = parse_raw(got);
    if (r.status != 0 && r.body.size() >= 5) {
      const size_t len = size_t(uint8_t(r.body[1])) << 24 | size_t(uint8_t(r.body[2])) << 16 |
                         size_t(uint8_t(r.body[3])) << 8 | size_t(uint8_t(r.body[4]));
      if (r.body.size() >= 5 + len) break;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0) << "the first event did not arrive while the stream was open: " << got;
    got.append(buf, static_cast<size_t>(n));
  }
  const RawReply reply = parse_raw(got);
  EXPECT_EQ(reply.status, 200);
  EXPECT_NE(reply.head.find("connection: close\r\n"), std::string::npos) << reply.head;
  EXPECT_EQ(reply.head.find("content-length"), std::string::npos) << reply.head;
  EXPECT_EQ(reply.head.find("transfer-encoding"), std::string::npos) << reply.head;
  WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
  ASSERT_EQ(web.messages.size(), 1u) << web.error;
  v1::StreamLogsResponse event;
  ASSERT_TRUE(event.ParseFromString(web.messages[0]));
  EXPECT_EQ(event.event().node_id(), 1u);
  ::close(fd);
  for (int i = 0; i < 200 && cancelled_streams() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(cancelled_streams(), 1);

  // An answer larger than the bridge holds goes out the same way, whole.
  v1::GetLogsRequest big;
  big.set_cursor(std::string(3u << 20, 'z'));
  fd = connect_raw(port());
  ASSERT_TRUE(send_all(fd, web_post(kGetLogs, "HTTP/1.0", big.SerializeAsString())));
  const RawReply whole = parse_raw(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.head.find("content-length"), std::string::npos) << whole.head;
  web = parse_web_body(grpc_web::Mode::Binary, whole.body);
  EXPECT_EQ(web.error, "");
  EXPECT_EQ(web.trailers["grpc-status"], "0");
  ASSERT_EQ(web.messages.size(), 1u);
  v1::GetLogsResponse resp;
  ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
  EXPECT_EQ(resp.next_cursor(), big.cursor());
}

// A request over a limit gets the status that names the limit: 431 for the header block, 413 for
// the body, 408 for a head that does not arrive whole in time.
TEST_F(ListenerTest, RequestsOverALimitGetTheStatusThatNamesIt) {
  ListenerOptions options;
  options.max_receive_message_bytes = 1024;
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  start(options);
  struct Case {
    std::string curl_args;
    std::string status;
  };
  const std::string big_body = dir_.sub("big.bin");
  write_file(big_body, std::string(100'000, 'x'));
  const Case cases[] = {
      {"-H " + shell_quote("x-big: " + std::string(70 * 1024, 'a')), "431"},
      {"-H 'content-type: application/grpc-web' --data-binary @" + shell_quote(big_body), "413"},
      {"-H " + shell_quote("x-fits: " + std::string(60 * 1024, 'a')), "404"},
  };
  for (const Case& c : cases) {
    CommandResult r =
        run_command("curl -sS --http1.1 --max-time 20 -o /dev/null -w '%{http_code}' " +
                    c.curl_args + " http://" + address() + kGetLogs);
    EXPECT_EQ(r.output, c.status) << c.curl_args.substr(0, 40);
  }
  // A head trickling in past the deadline.
  int fd = connect_raw(port());
  ASSERT_TRUE(send_all(fd, "GET / HTTP/1.1\r\nHost: x\r\n"));
  const RawReply reply = parse_raw(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(reply.status, 408) << reply.head;
}

// A request body that comes in slower than the least pace is answered 408 and its connection
// closed, whether a byte of a length-framed body, a chunk, a chunk's extension or a trailer field
// trickles in at a time; a body that keeps ahead of the pace is read however long it takes.
TEST_F(ListenerTest, ABodyTricklingInIsAnswered408AndClosed) {
  ListenerOptions options;
  options.first_bytes_timeout = std::chrono::milliseconds(300);
  options.min_body_bytes_per_second = 1024;
  start(options);
  const std::string call =
      "POST " + kGetLogs + " HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n";
  const std::string chunked = call + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string start;
    std::string piece;
  };
  const Case cases[] = {
      {call + "Content-Length: 1000\r\n\r\n", "a"},
      {chunked, "1\r\na\r\n"},
      {chunked + "1;x-trickle=", "a"},
      {chunked + "0\r\nx-trickle: ", "a"},
  };
  for (const Case& c : cases) {
    const int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, c.start));
    const RawReply reply = parse_raw(reply_to_trickle(fd, c.piece));
    ::close(fd);
    EXPECT_EQ(reply.status, 408) << c.start << "\n" << reply.head;
  }

  // The first half (32 KiB) earns the body far more time than the pause before the rest.
  v1::GetLogsRequest req;
  req.set_limit(1);
  req.set_cursor(std::string(64 * 1024, 'c'));
  const std::string frame = grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                                   req.SerializeAsString());
  const int fd = connect_raw(port());
  ASSERT_TRUE(
      send_all(fd, call + "Connection: close\r\nContent-Length: " + std::to_string(frame.size()) +
                       "\r\n\r\n" + frame.substr(0, frame.size() / 2)));
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(send_all(fd, frame.substr(frame.size() / 2)));
  const RawReply reply = parse_raw(read_to_end(fd));
  ::close(fd);
  EXPECT_EQ(reply.status, 200) << reply.head;
  const WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
  EXPECT_EQ(web.trailers.count("grpc-status") ? web.trailers.at("grpc-status") : "", "0")
      << web.error;
}

// An answer read slower than the least pace is given up and its connection's slot freed, as a
// request body sent that slowly is; one read at once comes whole. The answer is far larger than the
// socket buffers, so the sender waits on the reader.
TEST_F(ListenerTest, AnAnswerReadTooSlowlyIsGivenUpAndFreesItsSlot) {
  // A pace far above the slow reader's (20 KiB/s) and far below what loopback carries even on a
  // machine busy with other tests, so that only the slow reader is given up.
  ListenerOptions options;
  options.first_bytes_timeout = std::chrono::milliseconds(1000);
  options.min_body_bytes_per_second = 1 << 20;
  options.max_http1_connections = 1;
  start(options);
  v1::GetLogsRequest req;
  req.set_limit(1);
  req.set_cursor(std::string(32 << 20, 'c'));  // echoed back as the answer's next_cursor
  const std::string frame = grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                                   req.SerializeAsString());
  const std::string call = "POST " + kGetLogs +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/grpc-web\r\n"
                           "Connection: close\r\nContent-Length: " +
                           std::to_string(frame.size()) + "\r\n\r\n" + frame;
  auto served = [&] {
    return run_command("curl -sS --http1.1 --max-time 20 -o /dev/null -w '%{http_code}' http://" +
                       address() + "/")
        .output;
  };

  // Read at once, the whole answer comes, and the slot is free after it.
  {
    const int fd = connect_raw(port());
    ASSERT_TRUE(send_all(fd, call));
    const RawReply reply = parse_raw(read_to_end(fd));
    ::close(fd);
    EXPECT_EQ(reply.status, 200) << reply.head;
    const WebReply web = parse_web_body(grpc_web::Mode::Binary, reply.body);
    ASSERT_EQ(web.messages.size(), 1u) << web.error;
    v1::GetLogsResponse resp;
    ASSERT_TRUE(resp.ParseFromString(web.messages[0]));
    EXPECT_EQ(resp.next_cursor().size(), req.cursor().size());
  }
  EXPECT_EQ(served(), "404");

  // Read a KiB every 50 ms, it would hold the only slot for half an hour. The receive buffer is
  // held small, so that the system does not take the answer in for the reader.
  const int fd = connect_raw(port());
  const int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_all(fd, call));
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    char buf[1024];
    while (!stop.load()) {
      if (::recv(fd, buf, sizeof buf, 0) <= 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::string status;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (status != "404" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    status = served();
  }
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  EXPECT_EQ(status, "404") << "the slow reader still holds the only HTTP/1.1 slot";
}

// A HEAD request gets the head of its answer and no body: on a kept-alive connection the next
// answer follows right after the head.
TEST_F(ListenerTest, HeadAnswersCarryNoBody) {
  start();
  const int fd = connect_raw(port());
  ASSERT_TRUE(send_all(fd,
                       "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n"
                       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  const std::string reply = read_to_end(fd);
  ::close(fd);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  const size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  EXPECT_TRUE(reply.substr(head_end + 4).starts_with("HTTP/1.1 404 Not Found\r\n")) << reply;
  EXPECT_TRUE(reply.ends_with("gRPC-Web over HTTP/1.1\n")) << reply;
}

TEST_F(ListenerTest, ShutdownEndsIdleConnectionsAndWaitReturns) {
  start();
  // An idle HTTP/1.1 connection and an HTTP/2 channel stay open across the shutdown.
  auto channel = channel_to(address());
  v1::LogService::Stub log(channel);
  grpc::ClientContext ctx;
  v1::GetLogsRequest req;
  v1::GetLogsResponse resp;
  ASSERT_TRUE(log.GetLogs(&ctx, req, &resp).ok());
  int h = connect_raw(port());
  std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(h, get.data(), get.size(), 0), static_cast<ssize_t>(get.size()));
  char buf[512];
  ASSERT_GT(::recv(h, buf, sizeof buf, 0), 0);  // the 404, and the connection stays open
  std::thread waiter([this] { listener().wait(); });
  // Two threads ask at once; both return only when the listener has stopped.
  std::thread other([this] { listener().shutdown(); });
  listener().shutdown();
  other.join();
  waiter.join();
  // Closed by the shutdown, not by its idle timeout a minute later.
  EXPECT_TRUE(closed_by_server(h));
  ::close(h);
  listener().shutdown();
}

}  // namespace
}  // namespace kelvarin::server
