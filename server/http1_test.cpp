#include "server/http1.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace kelvarin::server::http1 {
namespace {

// A connection over one end of a socket pair; the test writes the client's bytes into the other.
class Http1Test : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }
  void TearDown() override {
    if (peer_ >= 0) ::close(peer_);
    peer_ = -1;
  }

  // A fresh connection for the next case of a table.
  void reopen(std::chrono::milliseconds idle_timeout = std::chrono::milliseconds(2000)) {
    TearDown();
    conn_.reset();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    conn_ = std::make_unique<Connection>(fds[0], idle_timeout);
    peer_ = fds[1];
  }

  // On a fresh connection: the client sends `bytes` and ends its sending side; the server reads
  // one request.
  ReadResult read_sent(const std::string& bytes, size_t max_body) {
    reopen();
    std::thread writer([&] {
      send(bytes);
      close_peer_writes();
    });
    Request r;
    const ReadResult result = conn_->read_request(r, max_body);
    writer.join();
    return result;
  }

  void send(std::string_view bytes) {
    ASSERT_EQ(::write(peer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close_peer_writes() { ::shutdown(peer_, SHUT_WR); }
  std::string received() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(peer_, buf, sizeof buf, MSG_DONTWAIT)) > 0) out.append(buf, size_t(n));
    return out;
  }

  std::unique_ptr<Connection> conn_;
  int peer_ = -1;
};

TEST_F(Http1Test, KeepAliveRequestsWithLengthAndChunkedBodies) {
  send(
      "POST /a/b?x=1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/grpc-web\r\n"
      "Content-Length: 5\r\n\r\nhello"
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nX-Thing:  spaced value \r\n\r\n"
      "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nTrailer: x\r\n\r\n"
      "GET /d HTTP/1.0\r\n\r\n");
  Request r;
  ASSERT_EQ(conn_->read_request(r, 100), ReadResult::Ok);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/a/b?x=1");
  EXPECT_EQ(r.header("content-type"), "application/grpc-web");
  EXPECT_EQ(r.body, "hello");
  EXPECT_TRUE(r.keep_alive());
  ASSERT_EQ(conn_->read_request(r, 100), ReadResult::Ok);
  EXPECT_EQ(r.target, "/c");
  EXPECT_EQ(r.body, "abcde");
  EXPECT_EQ(r.header("x-thing"), "spaced value");
  ASSERT_EQ(conn_->read_request(r, 100), ReadResult::Ok);
  EXPECT_TRUE(r.http10);
  EXPECT_FALSE(r.keep_alive());
  close_peer_writes();
  EXPECT_EQ(conn_->read_request(r, 100), ReadResult::Closed);
}

TEST_F(Http1Test, ExpectContinueIsAnswered) {
  send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  std::thread client([this] {
    // The body follows only after the interim answer.
    std::string got;
    for (int i = 0; i < 200 && got.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      got = received();
    }
    EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
    send("ok");
  });
  Request r;
  EXPECT_EQ(conn_->read_request(r, 10), ReadResult::Ok);
  EXPECT_EQ(r.body, "ok");
  client.join();
}

TEST_F(Http1Test, MalformedAndOversizedRequests) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    size_t max_body;
    ReadResult result;
  };
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET / HTTP/2.0\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nBad Name: x\r\n\r\n", 10, ReadResult::BadRequest},
      // Blanks and control bytes in the target; a NUL would cut the path short downstream.
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET  / HTTP/1.1\r\nHost: x\r\n\r\n", 10, ReadResult::BadRequest},
      {"POST /svc/Method\0/other HTTP/1.1\r\nHost: x\r\n\r\n"s, 10, ReadResult::BadRequest},
      {"GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET /a\tb HTTP/1.1\r\nHost: x\r\n\r\n", 10, ReadResult::BadRequest},
      {"GET /a\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 10, ReadResult::BadRequest},
      // NUL and bare CR inside a field value.
      {"GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, 10, ReadResult::BadRequest},
      {"GET / HTTP/1.1\r\nHost: x\r\nOrigin: http://localhost\rX\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: x\r\n\r\n", 10, ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", 10, ReadResult::TooLarge},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nb\r\n", 10,
       ReadResult::TooLarge},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 10,
       ReadResult::BadRequest},
      // A chunk-size line, extensions included, is bounded on its own (at 1 KiB).
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(2000, 'v') + "\r\na\r\n0\r\n\r\n",
       10, ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;e=" +
           std::string(900, 'v') + "\r\na\r\n0\r\n\r\n",
       10, ReadResult::Ok},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 10,
       ReadResult::Unsupported},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 10,
       ReadResult::HeadTooLarge},
      {"GET /" + std::string(70 * 1024, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 10,
       ReadResult::HeadTooLarge},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + std::string(2000, 'X') + ": " + std::string(30, 'a') +
           "\r\nX: " + std::string(64 * 1024 - 1900, 'b') + "\r\n\r\n",
       10, ReadResult::HeadTooLarge},
      // Trailer fields are field lines as header fields are: the same refusals hold.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nno colon\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX : y\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n: y\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\0b\r\n\r\n"s, 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: a\rb\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n X: y\r\n\r\n", 10,
       ReadResult::BadRequest},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: y\r\n\r\n", 10,
       ReadResult::Ok},
      // Headers cut short by the peer.
      {"GET / HTTP/1.1\r\nHost: x\r\n", 10, ReadResult::BadRequest},
      // A body cut short by the peer.
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nab", 10, ReadResult::BadRequest},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_sent(c.bytes, c.max_body), c.result) << c.bytes.substr(0, 60);
  }
}

// An HTTP/1.1 request names exactly one host (HTTP/1.0 may name none), and a Host field holds a
// host and port as URIs write them; a head of 64 KiB, counted as sent from the request line to
// the empty line, is read, one byte more is not, and so are a chunked body's trailer fields.
TEST_F(Http1Test, HostFieldAndTheHeadBound) {
  constexpr size_t kBound = 64 * 1024;
  const auto host = [](std::string_view value, std::string_view start = "GET / HTTP/1.1") {
    return fmt::format("{}\r\nHost: {}\r\n\r\n", start, value);
  };
  // A chunked request whose trailer section (its lines and the empty line after them) takes
  // `total` bytes.
  const auto trailers = [](size_t total) {
    std::string t;
    while (total - 2 - t.size() > 2000) t += "X-T: " + std::string(993, 'a') + "\r\n";
    t += "X-T: " + std::string(total - 2 - t.size() - 7, 'a') + "\r\n\r\n";
    return "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n" + t;
  };
  // A head of `total` bytes, the padding in a header field or in the target.
  const auto padded_field = [](size_t total, std::string_view eol) {
    const std::string start = fmt::format("GET / HTTP/1.1{0}Host: x{0}X-Pad: ", eol);
    const std::string end = fmt::format("{0}{0}", eol);
    return start + std::string(total - start.size() - end.size(), 'a') + end;
  };
  const auto padded_target = [](size_t total) {
    const std::string end = " HTTP/1.1\r\nHost: x\r\n\r\n";
    return "GET /" + std::string(total - 5 - end.size(), 'a') + end;
  };
  struct Case {
    std::string bytes;
    ReadResult result;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", ReadResult::BadRequest},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", ReadResult::BadRequest},
      {"GET / HTTP/1.1\r\nhOsT: a\r\n\r\n", ReadResult::Ok},
      {"GET / HTTP/1.0\r\n\r\n", ReadResult::Ok},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", ReadResult::BadRequest},
      // Hosts as clients send them: names, IPv4 and IPv6 literals (with a zone, encoded or as
      // some clients send it), ports, an empty port, blanks around the value.
      {host("localhost"), ReadResult::Ok},
      {host("localhost:8080"), ReadResult::Ok},
      {host("127.0.0.1:47562"), ReadResult::Ok},
      {host("999.0.0.1"), ReadResult::Ok},
      {host("my_host.example.:1"), ReadResult::Ok},
      {host("xn--bcher-kva.example"), ReadResult::Ok},
      {host("a%2Db!$&'()*+,;=~"), ReadResult::Ok},
      {host("x:"), ReadResult::Ok},
      {host("[::1]"), ReadResult::Ok},
      {host("[::1]:80"), ReadResult::Ok},
      {host("[::ffff:127.0.0.1]:80"), ReadResult::Ok},
      {host("[fe80::1%25eth0]:80"), ReadResult::Ok},
      {host("[fe80::1%lo]:80"), ReadResult::Ok},
      {host("[v1.fe:x]"), ReadResult::Ok},
      {"GET / HTTP/1.1\r\nHost: \t x:1 \r\n\r\n", ReadResult::Ok},
      // An empty host where an HTTP/1.1 request needs one; not where the target carries it, nor
      // in HTTP/1.0.
      {host(""), ReadResult::BadRequest},
      {host(":80"), ReadResult::BadRequest},
      {host("", "GET http://x/ HTTP/1.1"), ReadResult::Ok},
      {host("", "GET / HTTP/1.0"), ReadResult::Ok},
      // Outside the grammar: blanks, control and non-ASCII bytes, delimiters, bad ports, broken
      // literals and escapes; the target's authority does not make a bad Host good.
      {host("a b"), ReadResult::BadRequest},
      {host("a\x01b"), ReadResult::BadRequest},
      {host("a\x7f"), ReadResult::BadRequest},
      {host("b\xc3\xbc"
            "cher.example"),
       ReadResult::BadRequest},
      {host("user@x"), ReadResult::BadRequest},
      {host("x/y"), ReadResult::BadRequest},
      {host("a%2"), ReadResult::BadRequest},
      {host("a%zz"), ReadResult::BadRequest},
      {host("x:abc"), ReadResult::BadRequest},
      {host("x:80:80"), ReadResult::BadRequest},
      {host("x:-1"), ReadResult::BadRequest},
      {host("::1"), ReadResult::BadRequest},
      {host("[::1"), ReadResult::BadRequest},
      {host("[::1]x"), ReadResult::BadRequest},
      {host("[::1]:x"), ReadResult::BadRequest},
      {host("[]"), ReadResult::BadRequest},
      {host("[::g]"), ReadResult::BadRequest},
      {host("[127.0.0.1]"), ReadResult::BadRequest},
      {host("[fe80::1%]"), ReadResult::BadRequest},
      {host("[fe80::1%e/0]"), ReadResult::BadRequest},
      {host("[v.x]"), ReadResult::BadRequest},
      {host("[v1.]"), ReadResult::BadRequest},
      {host("a b", "GET http://x/ HTTP/1.1"), ReadResult::BadRequest},
      {host("a b", "GET / HTTP/1.0"), ReadResult::BadRequest},
      {padded_field(kBound, "\r\n"), ReadResult::Ok},
      {padded_field(kBound + 1, "\r\n"), ReadResult::HeadTooLarge},
      {padded_field(kBound, "\n"), ReadResult::Ok},
      {padded_field(kBound + 1, "\n"), ReadResult::HeadTooLarge},
      {padded_target(kBound), ReadResult::Ok},
      {padded_target(kBound + 1), ReadResult::HeadTooLarge},
      {trailers(kBound), ReadResult::Ok},
      {trailers(kBound + 1), ReadResult::HeadTooLarge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_sent(c.bytes, 10), c.result)
        << c.bytes.size() << " " << ::testing::PrintToString(c.bytes.substr(0, 60));
  }
}

// The head deadline: nothing in time is a quiet close, an unfinished head an answer of 408; the
// body is not held to it.
TEST_F(Http1Test, HeadDeadline) {
  struct Case {
    std::string bytes;
    ReadResult result;
  };
  const Case cases[] = {
      {"", ReadResult::Closed},
      {"GET / HT", ReadResult::TimedOut},
      {"GET / HTTP/1.1\r\nHost: x\r\n", ReadResult::TimedOut},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ReadResult::Ok},
  };
  for (const Case& c : cases) {
    reopen();
    if (!c.bytes.empty()) send(c.bytes);
    Request r;
    EXPECT_EQ(conn_->read_request(r, 10, std::chrono::milliseconds(100)), c.result) << c.bytes;
    EXPECT_EQ(status_of(c.result), c.result == ReadResult::TimedOut ? 408 : 0);
  }
  // On a kept-alive connection the deadline starts with the request's first byte: a wait longer
  // than it before the request is idling, a head left unfinished after that byte is late.
  for (const Case& c : {Case{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ReadResult::Ok},
                        Case{"GET / HTTP/1.1\r\nHost: x\r\n", ReadResult::TimedOut}}) {
    reopen();
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send(c.bytes);
    });
    Request r;
    EXPECT_EQ(conn_->read_next_request(r, 10, std::chrono::milliseconds(100)), c.result) << c.bytes;
    later.join();
  }

  // Empty lines a client sends after a body (some send a CRLF after a POST) are no start of the
  // next request: the pause after them is idling too.
  for (const std::string after : {"", "\r\n", "\n", "\r\n\r\n"}) {
    reopen();
    send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok" + after);
    Request first;
    ASSERT_EQ(conn_->read_request(first, 10, std::chrono::milliseconds(100)), ReadResult::Ok);
    std::thread later([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    Request next;
    EXPECT_EQ(conn_->read_next_request(next, 10, std::chrono::milliseconds(100)), ReadResult::Ok)
        << testing::PrintToString(after);
    EXPECT_EQ(next.target, "/next");
    later.join();
  }

  // Once the head is in, a slow body is waited for.
  reopen();
  send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n");
  std::thread late([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    send("ok");
  });
  Request r;
  EXPECT_EQ(conn_->read_request(r, 10, std::chrono::milliseconds(100)), ReadResult::Ok);
  EXPECT_EQ(r.body, "ok");
  late.join();
}

// A request due whole: its body, chunks and trailers are held to the deadline as its head is, on
// a new connection and on a kept one (from the request's first byte); one sent at once is read.
TEST_F(Http1Test, WholeRequestDeadline) {
  const std::string length_head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n";
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string now;
    std::string later;  // sent after the deadline has passed
    ReadResult result;
  };
  const Case cases[] = {
      {length_head + "ok", "", ReadResult::Ok},
      {chunked_head + "2\r\nok\r\n0\r\nX-T: 1\r\n\r\n", "", ReadResult::Ok},
      {length_head, "ok", ReadResult::TimedOut},
      {length_head + "o", "k", ReadResult::TimedOut},
      {chunked_head + "2\r\nok\r\n", "0\r\n\r\n", ReadResult::TimedOut},
      {chunked_head + "2\r\nok\r\n0\r\nX-T: 1\r\n", "\r\n", ReadResult::TimedOut},
  };
  for (bool kept : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::PrintToString(c.now) + (kept ? " kept" : " new"));
      reopen();
      Request r;
      if (kept) {
        send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_EQ(conn_->read_request(r, 10, std::chrono::milliseconds(100), Due::Whole),
                  ReadResult::Ok);
      }
      std::promise<void> read_ended;
      std::thread client([&, ended = read_ended.get_future()] {
        // On the kept connection the request starts after a pause longer than the deadline:
        // that wait is idling.
        if (kept) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        send(c.now);
        if (c.later.empty()) return;
        // The rest comes once the read has answered, or should the read wait on, long after its
        // deadline. Sent a fixed time after the start, it could reach a reader that the
        // machine's load had held up for that long, and that reader would take it.
        ended.wait_for(std::chrono::seconds(10));
        send(c.later);
      });
      const auto within = std::chrono::milliseconds(100);
      const ReadResult got = kept ? conn_->read_next_request(r, 10, within, Due::Whole)
                                  : conn_->read_request(r, 10, within, Due::Whole);
      read_ended.set_value();
      EXPECT_EQ(got, c.result);
      if (got == ReadResult::Ok) {
        EXPECT_EQ(r.body, "ok");
      }
      client.join();
    }
  }
}

// Blank lines between requests are idling, and the idle timeout bounds that wait as a whole: a
// client sending one now and then does not keep the connection waiting for a request.
TEST_F(Http1Test, BlankLinesBetweenRequestsDoNotRestartTheIdleTimeout) {
  for (Due due : {Due::Head, Due::Whole}) {
    reopen(std::chrono::milliseconds(300));
    std::atomic<bool> stop{false};
    std::thread client([&] {
      // Far longer than the idle timeout in all, each line well within it; then a request that
      // only a connection still waiting would read.
      for (int i = 0; i < 60 && !stop.load(); ++i) {
        send("\r\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      if (!stop.load()) send("GET /late HTTP/1.1\r\nHost: x\r\n\r\n");
    });
    Request r;
    EXPECT_EQ(conn_->read_next_request(r, 10, std::chrono::milliseconds(100), due),
              ReadResult::Closed)
        << r.target;
    stop.store(true);
    client.join();
  }
}

// A paced body: due within the grace after the head, later by a second for every so many bytes
// that arrive. One that keeps ahead of the pace is read however long it takes in all; one that
// trickles falls behind and is late; a wait between bytes is still bounded by the idle timeout.
TEST_F(Http1Test, PacedBody) {
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1001\r\n\r\n";
  const std::string chunked_head =
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::chrono::milliseconds within(100);
  // 100 bytes a second: the first 1000 bytes earn 10 s, far more than the pause before the last.
  const BodyPace pace{within, 100};
  for (bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept" : "new");
    reopen();
    Request r;
    if (kept) {
      send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(conn_->read_request(r, 2000, within, pace), ReadResult::Ok);
    }
    send(head + std::string(1000, 'a'));
    std::thread last([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      send("z");
    });
    const ReadResult got = kept ? conn_->read_next_request(r, 2000, within, pace)
                                : conn_->read_request(r, 2000, within, pace);
    EXPECT_EQ(got, ReadResult::Ok);
    EXPECT_EQ(r.body, std::string(1000, 'a') + "z");
    last.join();
  }

  // A few bytes now and then, each within the idle timeout, fall behind a pace of 1000 bytes a
  // second: the body is late.
  struct Trickle {
    std::string head;
    std::string piece;  // sent again and again
  };
  const Trickle trickles[] = {
      {head, "a"},
      {chunked_head, "1\r\na\r\n"},
      {chunked_head + "0\r\nX-T: ", "a"},
      {chunked_head + "1;", "a"},
  };
  for (const Trickle& t : trickles) {
    SCOPED_TRACE(::testing::PrintToString(t.head + t.piece));
    reopen();
    send(t.head);
    std::atomic<bool> stop{false};
    std::thread client([&] {
      for (int i = 0; i < 200 && !stop.load(); ++i) {
        send(t.piece);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      close_peer_writes();
    });
    Request r;
    EXPECT_EQ(conn_->read_request(r, 2000, within, BodyPace{within, 1000}), ReadResult::TimedOut);
    stop.store(true);
    client.join();
  }

  // Time earned is no licence to go quiet: a pause longer than the idle timeout ends the read
  // as it does without a pace.
  reopen();
  send(head + std::string(1000, 'a'));
  Request r;
  EXPECT_EQ(conn_->read_request(r, 2000, within, BodyPace{within, 50}), ReadResult::BadRequest);
}

TEST_F(Http1Test, Responses) {
  ASSERT_TRUE(conn_->respond(404, {{"content-type", "text/plain"}}, "nope", false));
  EXPECT_EQ(received(),
            "HTTP/1.1 404 Not Found\r\ncontent-type: text/plain\r\ncontent-length: 4\r\n\r\nnope");
  ASSERT_TRUE(conn_->begin_chunked(200, {}, true));
  ASSERT_TRUE(conn_->chunk("0123456789abcdef!"));
  ASSERT_TRUE(conn_->chunk(""));
  ASSERT_TRUE(conn_->finish_chunked());
  EXPECT_EQ(received(),
            "HTTP/1.1 200 OK\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n"
            "11\r\n0123456789abcdef!\r\n0\r\n\r\n");
  // A 204 answer (a CORS preflight's) has no content, so it states no length either.
  ASSERT_TRUE(conn_->respond(204, {{"vary", "origin"}}, "", false));
  EXPECT_EQ(received(), "HTTP/1.1 204 No Content\r\nvary: origin\r\n\r\n");
}

}  // namespace
}  // namespace kelvarin::server::http1
