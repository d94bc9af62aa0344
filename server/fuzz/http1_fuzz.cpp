// Fuzz target (libFuzzer): the HTTP/1.1 request reader over a socket pair, fed whatever bytes a
// client could send, with and without the deadlines and the body pace the ports read with; it
// must end every input with a result, never crash or loop.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/http1.h"

using namespace kelvarin::server;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 200 * 1024) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int sndbuf = 1 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  // Larger inputs than the socket buffer would block the writer: keep to what fits.
  ssize_t written = ::write(fds[1], data, size);
  (void)written;
  ::shutdown(fds[1], SHUT_WR);
  {
    http1::Connection conn(fds[0], std::chrono::milliseconds(100));
    http1::Request req;
    // Odd sizes take the ports' way: deadlines, paced bodies, blank lines between requests.
    const bool paced = size % 2 == 1;
    const std::chrono::milliseconds within(1000);
    const http1::BodyPace pace{within, 1024};
    for (int i = 0; i < 64; ++i) {
      const http1::ReadResult r = !paced   ? conn.read_request(req, 64 * 1024)
                                  : i == 0 ? conn.read_request(req, 64 * 1024, within, pace)
                                           : conn.read_next_request(req, 64 * 1024, within, pace);
      if (r != http1::ReadResult::Ok) break;
      (void)req.keep_alive();
    }
  }
  ::close(fds[1]);
  return 0;
}
