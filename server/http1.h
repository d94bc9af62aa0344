// A small HTTP/1.1 server side over one connected socket: reading requests (Content-Length and
// chunked bodies, "Expect: 100-continue", keep-alive) and writing whole or chunked responses.
//
// It serves two kinds of clients: browsers calling the node through gRPC-Web on the gRPC port, and
// scrapers of the metrics page. Sizes are bounded: a header block of at most 64 KiB and a body of
// at most the limit the caller gives.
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
};

enum class ReadResult {
  Ok,
  Closed,       // the peer closed (or went idle) before a request began
  BadRequest,   // malformed: answered with 400 by the caller, then the connection closes
  TooLarge,     // header block or body above its limit: 413 / 431, then close
  Unsupported,  // a transfer coding other than chunked: 501, then close
};

// One accepted connection. Owns the descriptor and closes it.
class Connection {
 public:
  // `idle_timeout` bounds the wait for each read, so idle keep-alive connections do not hold a
  // thread forever.
  Connection(int fd, std::chrono::milliseconds idle_timeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  ReadResult read_request(Request& out, size_t max_body);

  // Writes everything or returns false (peer gone).
  bool write(std::string_view bytes);

  // A complete response with Content-Length.
  bool respond(int status, const Headers& headers, std::string_view body, bool close);

  // A response whose body follows in chunks: head now, then `chunk` calls, then `finish`.
  bool begin_chunked(int status, const Headers& headers, bool close);
  bool chunk(std::string_view data);
  bool finish_chunked();

  int fd() const { return fd_; }

 private:
  // Reads more bytes into buf_; false on close, error or idle timeout.
  bool fill();
  std::optional<std::string> read_line(size_t max);

  int fd_;
  std::string buf_;
  size_t pos_ = 0;
};

std::string_view reason_phrase(int status);

}  // namespace kelvarin::server::http1
