// How the HTTP/1.1 side of the gRPC port frames requests and ends connections: a request whose
// length two headers state differently is refused, one framed by both Transfer-Encoding and
// Content-Length (or by a transfer coding in HTTP/1.0) is answered and then the connection
// closes, so that bytes another hop may have read as a second request are never served as one;
// and "close" ends the connection wherever it stands among the options of the Connection header.
// An HTTP/1.1 request names one host.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <span>
#include <string>
#include <vector>

#include "kelvarin/v1/debug_log.pb.h"
#include "server/grpc_web.h"
#include "server/testutil/listener_fixture.h"

namespace kelvarin::server {
namespace {

using testing::ListenerFixture;

// A raw client connection with a receive timeout, so that a server that stays silent fails the
// test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(uint16_t port) : fd_(testing::connect_raw(port, 10)) {}
  ~RawClient() { ::close(fd_); }

  void send(std::string_view bytes) { ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

  // The status of the next response, its body read to its end; 0 when the connection ends first.
  int read_response() {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return 0;
    }
    const std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) return 0;
    const int status = std::stoi(head.substr(9, 3));
    if (head.find("transfer-encoding: chunked\r\n") != std::string::npos) {
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return 0;
        }
        size_t size = 0;
        std::from_chars(buf_.data(), buf_.data() + nl, size, 16);
        while (buf_.size() < nl + 2 + size + 2) {
          if (!fill()) return 0;
        }
        buf_.erase(0, nl + 2 + size + 2);
        if (size == 0) return status;
      }
    }
    size_t length = 0;
    if (size_t at = head.find("content-length: "); at != std::string::npos) {
      length = std::stoul(head.substr(at + 16));
    }
    while (buf_.size() < length) {
      if (!fill()) return 0;
    }
    buf_.erase(0, length);
    return status;
  }

 private:
  bool fill() {
    char tmp[4096];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  std::string buf_;
};

class Http1FramingTest : public ListenerFixture {
 protected:
  // The statuses answered on one connection to `request` and then, once it is answered, to
  // `next`, until the server closes it. The next request goes out only after the first answer,
  // so that a server that closes reads nothing it then discards.
  std::vector<int> statuses_until_closed(const std::string& request, const std::string& next) {
    RawClient client(port());
    client.send(request);
    std::vector<int> seen;
    int status = client.read_response();
    if (status != 0) {
      seen.push_back(status);
      client.send(next);
      for (int i = 0; i < 2 && (status = client.read_response()) != 0; ++i) seen.push_back(status);
    }
    return seen;
  }

  struct Case {
    const char* name;
    std::string request;
    std::vector<int> statuses;  // the answers seen before the connection ends
  };
  // Each case's request, then on the same connection a request asking to close it.
  void expect_statuses(std::span<const Case> cases) {
    const std::string next = "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(statuses_until_closed(c.request, next), c.statuses);
    }
  }
};

TEST_F(Http1FramingTest, DisagreeingLengthsAreRefusedAndMixedFramingCloses) {
  start();
  const std::string frame = grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag,
                                                   v1::GetLogsRequest().SerializeAsString());
  const std::string len = std::to_string(frame.size());
  auto hex = [](size_t n) {
    char b[16];
    auto r = std::to_chars(b, b + sizeof b, n, 16);
    return std::string(b, r.ptr);
  };
  const std::string call =
      "POST /kelvarin.v1.LogService/GetLogs HTTP/1.1\r\nHost: x\r\n"
      "Content-Type: application/grpc-web\r\n";
  const std::string chunked_body = hex(frame.size()) + "\r\n" + frame + "\r\n0\r\n\r\n";
  const Case cases[] = {
      {"one length", call + "Content-Length: " + len + "\r\n\r\n" + frame, {200, 404}},
      {"the same length twice",
       call + "Content-Length: " + len + "\r\nContent-Length: " + len + "\r\n\r\n" + frame,
       {200, 404}},
      {"two different lengths",
       call + "Content-Length: " + len + "\r\nContent-Length: 0\r\n\r\n" + frame,
       {400}},
      {"chunked", call + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body, {200, 404}},
      {"chunked and a length",
       call + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n" + chunked_body,
       {200}},
      {"a length and chunked",
       call + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       {200}},
      // The codings of every Transfer-Encoding field make one list: chunked must be its only one.
      {"chunked, then another coding in a second field",
       call + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n" + chunked_body,
       {501}},
      {"chunked twice",
       call + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_body,
       {501}},
      // HTTP/1.0 knows no transfer coding: the body is read, the connection not kept.
      {"chunked in HTTP/1.0 asking to keep the connection",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       {404}},
  };
  expect_statuses(cases);
}

// Every hop must agree on the host an HTTP/1.1 request is for: one that names none, or several,
// is refused with 400 and the connection ends.
TEST_F(Http1FramingTest, AnHttp11RequestNamesExactlyOneHost) {
  start();
  const Case cases[] = {
      {"one host", "GET /a HTTP/1.1\r\nHost: x\r\n\r\n", {404, 404}},
      {"no host", "GET /a HTTP/1.1\r\n\r\n", {400}},
      {"two hosts", "GET /a HTTP/1.1\r\nHost: x\r\nhost: y\r\n\r\n", {400}},
      {"a browser's call without a host",
       "OPTIONS /kelvarin.v1.QueryService/ExecuteCypher HTTP/1.1\r\n"
       "Origin: http://localhost\r\nAccess-Control-Request-Method: POST\r\n\r\n",
       {400}},
      {"HTTP/1.0 without a host", "GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", {404, 404}},
  };
  expect_statuses(cases);
}

TEST_F(Http1FramingTest, CloseAmongSeveralConnectionOptionsEndsTheConnection) {
  start();
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
  const Case cases[] = {
      {"no options", get + "\r\n", {404, 404}},
      {"close", get + "Connection: close\r\n\r\n", {404}},
      {"close after another option", get + "Connection: te, close\r\n\r\n", {404}},
      {"close before another option", get + "Connection: Close,upgrade\r\n\r\n", {404}},
      {"close in a second field", get + "Connection: te\r\nConnection: close\r\n\r\n", {404}},
      {"an option that only starts like close", get + "Connection: closed\r\n\r\n", {404, 404}},
      {"HTTP/1.0 without keep-alive", "GET /a HTTP/1.0\r\n\r\n", {404}},
      {"HTTP/1.0 with keep-alive among others",
       "GET /a HTTP/1.0\r\nConnection: x, Keep-Alive\r\n\r\n",
       {404, 404}},
      // Close wins over keep-alive, whatever the version and wherever it stands.
      {"HTTP/1.0 with keep-alive and close",
       "GET /a HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n",
       {404}},
      {"HTTP/1.0 with close in a second field",
       "GET /a HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       {404}},
  };
  expect_statuses(cases);
}

}  // namespace
}  // namespace kelvarin::server
