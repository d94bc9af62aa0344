#include "server/grpc_web_bridge.h"

#include <fmt/format.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>

#include <chrono>
#include <functional>

namespace kelvarin::server::grpc_web {

namespace {

// Request headers that belong to HTTP, the browser or gRPC's own framing, never to the call's
// metadata.
bool is_transport_header(std::string_view name) {
  static constexpr std::string_view kNames[] = {
      "host",       "content-type",     "content-length",
      "connection", "keep-alive",       "transfer-encoding",
      "te",         "upgrade",          "expect",
      "accept",     "accept-encoding",  "accept-language",
      "origin",     "referer",          "user-agent",
      "x-grpc-web", "x-user-agent",     "cookie",
      "pragma",     "cache-control",    "dnt",
      "priority",   "proxy-connection", "http2-settings",
  };
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return name.starts_with("grpc-") || name.starts_with("sec-") ||
         name.starts_with("access-control-");
}

bool valid_metadata_key(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool printable(std::string_view value) {
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

std::string to_string(const grpc::ByteBuffer& bb) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!bb.Dump(&slices).ok()) return out;
  out.reserve(bb.Length());
  for (const grpc::Slice& s : slices) {
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

// Metadata entries as HTTP header pairs; binary values in base64, other values only when they are
// legal header text.
void add_metadata_headers(const std::multimap<grpc::string_ref, grpc::string_ref>& md,
                          HeaderList& out) {
  for (const auto& [k, v] : md) {
    std::string key(k.data(), k.size());
    std::string value(v.data(), v.size());
    if (is_binary_key(key)) {
      out.emplace_back(std::move(key), base64_encode(value));
    } else if (printable(value)) {
      out.emplace_back(std::move(key), std::move(value));
    }
  }
}

// What the response has put on the wire so far, for telling a client that only finished sending
// from one that left.
struct WireState {
  bool http11 = true;     // interim answers are allowed
  bool head_sent = false;  // the final response head is out
  uint64_t writes = 0;     // writes made to the connection
};

// The operations of one bridged call, as the tags of its completion queue.
enum class Op : intptr_t { Start = 1, Write, WritesDone, InitialMetadata, Read, Finish };

void* tag_of(Op op) { return reinterpret_cast<void*>(static_cast<intptr_t>(op)); }

struct Event {
  Op op;
  bool ok;
};

// Waits for the next operation of the call to complete on the call's own queue. While it waits (a
// stream may stay quiet for long), a browser that hangs up cancels the call, so its server side
// ends too.
//
// The end of the client's sending side alone does not say it left: a client may half-close once
// its request is out and still read the answer. A client that closed for good answers the next
// bytes it is sent with a reset, so after the end of its side the call is cancelled only on a
// reset, provided something was written since; before the response head that something is an
// interim "100 Continue", which every HTTP/1.1 client skips. The end of the client's side is
// looked for before every write too, so that a write made after it always counts. Once a quiet
// response has begun there is nothing harmless left to send, and an end of the client's side
// first seen then counts as leaving.
class Waiter {
 public:
  Waiter(grpc::CompletionQueue& cq, grpc::ClientContext& ctx, http1::Connection& conn,
         WireState& wire)
      : cq_(cq), ctx_(ctx), conn_(conn), wire_(wire) {}

  // False only when the queue has shut down.
  bool next(Event& out) {
    for (;;) {
      void* tag = nullptr;
      bool ok = false;
      auto next = cq_.AsyncNext(&tag, &ok,
                                std::chrono::system_clock::now() + std::chrono::milliseconds(250));
      if (next == grpc::CompletionQueue::GOT_EVENT) {
        out = {static_cast<Op>(reinterpret_cast<intptr_t>(tag)), ok};
        return true;
      }
      if (next == grpc::CompletionQueue::SHUTDOWN) return false;
      if (on_idle_) on_idle_();
      if (!cancelled_ && client_left()) {
        cancelled_ = true;
        ctx_.TryCancel();
      }
    }
  }

  // Before each write of the response: a write after the end of the client's side is what tells a
  // client that only half-closed from one that is gone.
  void before_write() {
    if (!sending_ended_) {
      pollfd p{conn_.fd(), POLLRDHUP, 0};
      if (::poll(&p, 1, 0) > 0 && (p.revents & POLLRDHUP) != 0) note_sending_ended();
    }
    ++wire_.writes;
  }

  // Called whenever the call has been quiet for a moment.
  void set_on_idle(std::function<void()> fn) { on_idle_ = std::move(fn); }

  // Waits for `op`, the only operation in flight; its success.
  bool wait(Op op) {
    Event e{};
    while (next(e)) {
      if (e.op == op) return e.ok;
    }
    return false;
  }

 private:
  bool client_left() {
    pollfd p{conn_.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    if ((p.revents & (POLLHUP | POLLERR)) != 0) return true;  // reset, or gone both ways
    if ((p.revents & POLLRDHUP) == 0) return false;
    if (!sending_ended_) note_sending_ended();
    if (wire_.writes > writes_at_end_) return false;  // a reset would have shown by now or soon
    if (wire_.head_sent || !wire_.http11) return true;
    ++wire_.writes;
    return !conn_.write("HTTP/1.1 100 Continue\r\n\r\n");
  }

  void note_sending_ended() {
    sending_ended_ = true;
    writes_at_end_ = wire_.writes;
  }

  grpc::CompletionQueue& cq_;
  grpc::ClientContext& ctx_;
  http1::Connection& conn_;
  WireState& wire_;
  std::function<void()> on_idle_;
  bool cancelled_ = false;
  bool sending_ended_ = false;
  uint64_t writes_at_end_ = 0;
};

}  // namespace

bool serve_call(http1::Connection& conn, const http1::Request& req, Mode mode,
                const std::shared_ptr<grpc::Channel>& channel, const HeaderList& extra_headers,
                bool close) {
  const std::string content_type =
      mode == Mode::Text ? "application/grpc-web-text+proto" : "application/grpc-web+proto";
  HeaderList head = extra_headers;
  head.emplace_back("content-type", content_type);

  // Answers a call that never reached the server: a status in a trailers frame.
  auto refuse = [&](grpc::StatusCode code, std::string_view message, const HeaderList& trailers) {
    std::string body = trailers_frame(mode, static_cast<int>(code), message, trailers);
    return conn.respond(200, head, body, close);
  };

  auto messages = decode_request(mode, req.body);
  if (!messages) {
    // A message compressed by an algorithm the request names is one gRPC answers with
    // UNIMPLEMENTED and the encodings it accepts, so that the client can send it again
    // uncompressed; the flag without an algorithm (or with "identity") is a broken request.
    std::optional<std::string_view> encoding = req.header("grpc-encoding");
    if (messages.error() == kCompressedError && encoding && !encoding->empty() &&
        *encoding != "identity") {
      return refuse(grpc::StatusCode::UNIMPLEMENTED,
                    fmt::format("{} (grpc-encoding {})", kCompressedError, *encoding),
                    {{"grpc-accept-encoding", "identity"}});
    }
    return refuse(grpc::StatusCode::INTERNAL, messages.error(), {});
  }
  std::string path(req.path());

  grpc::ClientContext ctx;
  for (const auto& [name, value] : req.headers) {
    if (is_transport_header(name) || !valid_metadata_key(name)) continue;
    if (is_binary_key(name)) {
      std::optional<std::string> raw = base64_decode(value);
      if (!raw)
        return refuse(grpc::StatusCode::INVALID_ARGUMENT, "metadata " + name + " is not base64",
                      {});
      ctx.AddMetadata(name, *raw);
    } else if (printable(value)) {
      ctx.AddMetadata(name, value);
    }
  }
  if (std::optional<std::string_view> t = req.header("grpc-timeout")) {
    std::optional<std::chrono::nanoseconds> d = parse_timeout(*t);
    if (!d) return refuse(grpc::StatusCode::INVALID_ARGUMENT, "malformed grpc-timeout", {});
    // A wait longer than the clock can count from now is no deadline at all, not a sum that
    // wrapped around into the past.
    using Clock = std::chrono::system_clock;
    const Clock::time_point now = Clock::now();
    const auto wait = std::chrono::duration_cast<Clock::duration>(*d);
    ctx.set_deadline(wait >= Clock::time_point::max() - now ? Clock::time_point::max()
                                                            : now + wait);
  }

  grpc::CompletionQueue cq;
  WireState wire;
  wire.http11 = !req.http10;
  Waiter waiter(cq, ctx, conn, wire);
  grpc::GenericStub stub(channel);
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call = stub.PrepareCall(&ctx, path, &cq);
  call->StartCall(tag_of(Op::Start));
  const bool started = waiter.wait(Op::Start);

  bool conn_ok = true;
  // HTTP/1.0 has no chunks. An answer that ends soon and stays small goes out whole with its
  // length; one that grows past the bound, or a stream that goes quiet, is written as it comes
  // with a body that runs to the end of the connection, so a live stream reaches the client and
  // no answer is held in memory without bound.
  constexpr size_t kHttp10Held = 1 << 20;
  std::string held;
  bool until_close = false;
  auto stop_holding = [&] {
    until_close = true;
    waiter.before_write();
    conn_ok = conn.begin_until_close(200, head) && conn.write(held);
    held.clear();
    if (!conn_ok) ctx.TryCancel();
  };
  auto send_head = [&] {
    wire.head_sent = true;
    add_metadata_headers(ctx.GetServerInitialMetadata(), head);
    if (req.http10) return;
    waiter.before_write();
    conn_ok = conn.begin_chunked(200, head, close);
    if (!conn_ok) ctx.TryCancel();
  };
  // The text form is one base64 text over the whole body, written as it comes.
  Base64Stream text;
  auto send_raw = [&](std::string_view bytes) {
    if (!conn_ok || bytes.empty()) return;
    if (req.http10 && !until_close) {
      held += bytes;
      if (held.size() > kHttp10Held) stop_holding();
      return;
    }
    waiter.before_write();
    if (!(req.http10 ? conn.write(bytes) : conn.chunk(bytes))) {
      conn_ok = false;
      ctx.TryCancel();
    }
  };
  if (req.http10) {
    waiter.set_on_idle([&] {
      if (conn_ok && wire.head_sent && !until_close && !held.empty()) stop_holding();
    });
  }
  auto send = [&](std::string_view frame) {
    send_raw(mode == Mode::Text ? text.feed(frame) : std::string(frame));
  };

  if (started) {
    // The requests go out while the answers come back: a server that answers one message before
    // it reads the next (a bidirectional stream, or a method of one request sent several) waits
    // for its answer to be taken, and would wait for ever on a bridge that sends everything first.
    size_t next_message = 0;
    bool writing = false;  // a Write or WritesDone in flight
    grpc::ByteBuffer out_bb;
    auto write_next = [&] {
      writing = true;
      if (next_message == messages->size()) {
        call->WritesDone(tag_of(Op::WritesDone));
        ++next_message;
        return;
      }
      grpc::Slice slice((*messages)[next_message++]);
      out_bb = grpc::ByteBuffer(&slice, 1);
      call->Write(out_bb, tag_of(Op::Write));
    };
    write_next();
    bool reading = true;  // ReadInitialMetadata or a Read in flight
    grpc::ByteBuffer in_bb;
    call->ReadInitialMetadata(tag_of(Op::InitialMetadata));
    Event e{};
    while ((writing || reading) && waiter.next(e)) {
      switch (e.op) {
        case Op::Write:
          writing = false;
          // A failed write: the call is over on the server's side, the rest is not sent.
          if (e.ok) write_next();
          break;
        case Op::WritesDone:
          writing = false;
          break;
        case Op::InitialMetadata:
          if (e.ok) {
            send_head();
            call->Read(&in_bb, tag_of(Op::Read));
          } else {
            reading = false;
          }
          break;
        case Op::Read:
          if (e.ok) {
            send(encode_frame(Mode::Binary, kMessageFlag, to_string(in_bb)));
            call->Read(&in_bb, tag_of(Op::Read));
          } else {
            reading = false;
          }
          break;
        case Op::Start:
        case Op::Finish:
          break;
      }
    }
  }
  grpc::Status status;
  call->Finish(&status, tag_of(Op::Finish));
  waiter.wait(Op::Finish);
  cq.Shutdown();
  void* tag;
  bool ok;
  while (cq.Next(&tag, &ok)) {
  }

  // A trailers-only answer (no initial metadata) still gets the head here.
  if (!wire.head_sent) send_head();
  HeaderList trailers;
  add_metadata_headers(ctx.GetServerTrailingMetadata(), trailers);
  send(trailers_frame(Mode::Binary, status.error_code(), status.error_message(), trailers));
  if (mode == Mode::Text) send_raw(text.finish());
  if (!conn_ok) return false;
  if (req.http10) {
    // Either way the connection ends here: HTTP/1.0 answers are not kept alive.
    if (!until_close) (void)conn.respond(200, head, held, true);
    return false;
  }
  return conn.finish_chunked();
}

}  // namespace kelvarin::server::grpc_web
