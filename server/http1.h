// A small HTTP/1.1 server side over one connected socket: reading requests (Content-Length and
// chunked bodies, "Expect: 100-continue", keep-alive) and writing whole or chunked responses.
//
// It serves two kinds of clients: browsers calling the node through gRPC-Web on the gRPC port, and
// scrapers of the metrics page. Sizes are bounded: a header block of at most 64 KiB, a body of
// at most the limit the caller gives, a chunk-size line of at most 1 KiB and a chunked body's
// trailer fields of at most 64 KiB; so are times: the head (or the whole request) within a
// deadline, a body at a least average pace when asked, every wait within the idle timeout. An
// HTTP/1.1 request must carry exactly one Host field, and a Host field must name a host.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::server::http1 {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  bool http10 = false;  // HTTP/1.0: the connection closes after the response
  Headers headers;      // names in lower case, in arrival order
  std::string body;

  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view name) const;
  bool keep_alive() const;
  // The target's path without its query, in origin form ("/a/b?q") or absolute form
  // ("http://host/a/b?q", which a server must accept as well).
  std::string_view path() const;
};

enum class ReadResult {
  Ok,
  Closed,        // the peer closed (or went idle) before a request began
  BadRequest,    // malformed: answered with 400 by the caller, then the connection closes
  TooLarge,      // a body above its limit: 413, then close
  HeadTooLarge,  // a request head (request line to the empty line), or the trailer fields of a
                 // chunked body, above 64 KiB: 431, then close
  Unsupported,   // a transfer coding other than chunked: 501, then close
  TimedOut,      // the request head (or the request, as asked) was not complete within its
                 // time: 408, then close
};

// What a read's deadline covers: the request head, or the whole request, body included.
enum class Due { Head, Whole };

// How slowly a body may arrive after a head held to its deadline: it is due within `grace` of the
// head's end, and every `min_bytes_per_second` bytes of it that come in move that a second later.
// A large body may so take its time at that average pace, but a client cannot trickle one in a
// byte per idle timeout. A rate of 0 leaves the body to the idle timeout alone.
struct BodyPace {
  std::chrono::milliseconds grace{0};
  uint64_t min_bytes_per_second = 0;
};

// The status a caller answers a failed read with, or 0 when the connection just closes.
int status_of(ReadResult r);

// One accepted connection. Owns the descriptor and closes it.
class Connection {
 public:
  // `idle_timeout` bounds the wait for each read, deadline or not, so idle keep-alive connections
  // do not hold a thread forever.
  Connection(int fd, std::chrono::milliseconds idle_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ReadResult read_request(Request& out, size_t max_body);
  // The same, with the whole request head (request line and headers) due within `head_within`
  // of the call, however slowly its bytes trickle in: a client that sends nothing, or a byte now
  // and then, cannot hold a connection slot for longer. Nothing arrived in time: Closed; a head
  // begun and left unfinished: TimedOut. With Due::Whole the body is held to the same deadline.
  ReadResult read_request(Request& out, size_t max_body, std::chrono::milliseconds head_within,
                          Due due = Due::Head);
  // The head due within `head_within`, the body at the pace `pace` asks; a body too slow for it
  // is TimedOut.
  ReadResult read_request(Request& out, size_t max_body, std::chrono::milliseconds head_within,
                          BodyPace pace);
  // The same for a kept-alive connection: the wait for the request's first byte is bounded by the
  // idle timeout alone (blank lines sent meanwhile do not start it over), and the head (or the
  // request) is due within `head_within` of that byte.
  ReadResult read_next_request(Request& out, size_t max_body, std::chrono::milliseconds head_within,
                               Due due = Due::Head);
  ReadResult read_next_request(Request& out, size_t max_body, std::chrono::milliseconds head_within,
                               BodyPace pace);

  // Writes everything or returns false (peer gone, or too slow for the write pace).
  bool write(std::string_view bytes);

  // Holds what is written from now on to a least average pace: the time writes spend waiting on a
  // client that does not read may add up to `pace.grace` and a second for every
  // `pace.min_bytes_per_second` bytes written, past which a write fails as if the client had gone,
  // so a client cannot hold the connection by reading a large answer a little now and then. Time
  // between writes does not count: a quiet stream keeps its connection. A rate of 0 leaves each
  // wait to the idle timeout alone.
  void set_write_pace(BodyPace pace) { write_pace_ = pace; }

  // A complete response with Content-Length; a 1xx or 204 answer has no body and no length.
  bool respond(int status, const Headers& headers, std::string_view body, bool close);
  // The answer to a HEAD request: the head a GET would get, with the length of its body, and no
  // body.
  bool respond_head(int status, const Headers& headers, size_t content_length, bool close);

  // A response whose body follows in chunks: head now, then `chunk` calls, then `finish`.
  bool begin_chunked(int status, const Headers& headers, bool close);
  bool chunk(std::string_view data);
  bool finish_chunked();

  // A response whose body follows through write() and ends when the connection closes: the
  // framing an HTTP/1.0 client reads a body of unknown length with.
  bool begin_until_close(int status, const Headers& headers);

  // After an error answer given before the request was read whole: ends the sending side and
  // reads what the client is still sending for a moment, so that closing over unread bytes does
  // not reset the connection and take the answer with it.
  void linger_before_close();

  int fd() const { return fd_; }

 private:
  // Reads more bytes into buf_; false on close, error, idle timeout or a passed deadline.
  bool fill();
  ReadResult read_request_impl(Request& out, size_t max_body);
  ReadResult read_within(Request& out, size_t max_body, std::chrono::milliseconds head_within,
                         Due due, BodyPace pace);
  // Waits, within the idle timeout, for the first byte of a next request past any blank lines;
  // false when none came.
  bool await_next_request();
  void move_paced_deadline();
  std::optional<std::string> read_line(size_t max);

  int fd_;
  std::chrono::milliseconds idle_timeout_;
  std::string buf_;
  size_t pos_ = 0;
  // The bytes the last line read_line returned took in the buffer, its "\r\n" or "\n" included.
  size_t last_line_bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool deadline_covers_body_ = false;
  bool deadline_passed_ = false;
  // The pace of the body being read, once its head is in: the deadline moves with what arrives.
  BodyPace pace_{};
  bool pacing_ = false;
  std::chrono::steady_clock::time_point paced_from_{};
  uint64_t paced_bytes_ = 0;
  // The request being answered is HTTP/1.0 and asked to keep the connection: an answer that
  // keeps it says so, since such a client otherwise waits for the close that ends a 1.0 answer.
  bool http10_keep_alive_ = false;
  BodyPace write_pace_{};
  std::chrono::steady_clock::duration write_waited_{};
  uint64_t written_bytes_ = 0;
};

std::string_view reason_phrase(int status);

}  // namespace kelvarin::server::http1
