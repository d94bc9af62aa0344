#include "server/metrics_http.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/named_thread.h"
#include "server/http1.h"
#include "server/metrics_collect.h"
#include "server/prometheus.h"

namespace kelvarin::server {

namespace {

// The largest request body the port reads (and drops) before it answers; a larger one is 413.
constexpr size_t kMaxIgnoredBody = 64 * 1024;

}  // namespace

struct MetricsHttpListener::Impl {
  MetricsHttpOptions options;
  BoundSocket bound;
  int wake_fd = -1;
  std::thread acceptor;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  size_t active = 0;
  std::set<int> open_fds;

  ~Impl() {
    if (bound.fd >= 0) ::close(bound.fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  void accept_loop() {
    for (;;) {
      const int c = accept_connection(bound.fd, wake_fd);
      if (c < 0) return;
      {
        std::lock_guard lock(mu);
        if (stopping || active >= options.max_connections) {
          ::close(c);
          continue;
        }
        ++active;
        open_fds.insert(c);
      }
      auto t = common::spawn_named("kelvarin-metrics-conn", [this, c] { serve(c); });
      if (t) {
        t->detach();
      } else {
        done(c);
        ::close(c);
      }
    }
  }

  void done(int fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    if (--active == 0) cv.notify_all();
  }

  void serve(int fd) {
    {
      http1::Connection conn(fd, options.idle_timeout);
      const http1::Headers text_plain{{"content-type", "text/plain; charset=utf-8"}};
      for (bool first = true;; first = false) {
        http1::Request req;
        // A request, head and body, is due whole within the first-bytes deadline (of the
        // connection's start, then of the request's first byte): silent or trickling connections
        // must not keep scrapers out for the idle timeout.
        // A body means nothing to this port, yet a request may carry one (a GET with content is
        // still a GET): it is read, within a bound, so the answer is the request's own and the
        // connection stays framed for the next one. At most 64 KiB, it takes a real client no
        // time next to the deadline.
        http1::ReadResult r =
            first ? conn.read_request(req, kMaxIgnoredBody, options.first_bytes_timeout,
                                      http1::Due::Whole)
                  : conn.read_next_request(req, kMaxIgnoredBody, options.first_bytes_timeout,
                                           http1::Due::Whole);
        if (r != http1::ReadResult::Ok) {
          if (const int status = http1::status_of(r)) {
            if (conn.respond(status, text_plain, std::string(http1::reason_phrase(status)) + "\n",
                             true)) {
              conn.linger_before_close();
            }
          }
          break;
        }
        bool close = !req.keep_alive();
        std::string_view path = req.path();
        bool ok;
        if (req.method == "GET" && path == "/metrics") {
          ok = conn.respond(200, {{"content-type", std::string(kMetricsContentType)}},
                            node_metrics::page(), close);
        } else if (req.method == "HEAD" && path == "/metrics") {
          // What a GET would answer, without the body: probes check the page this way.
          ok = conn.respond_head(200, {{"content-type", std::string(kMetricsContentType)}},
                                 node_metrics::page().size(), close);
        } else if (req.method == "HEAD") {
          // A HEAD answer carries no body: one sent anyway would be read as the start of the
          // next answer on a kept-alive connection.
          ok = conn.respond_head(404, text_plain, std::string_view("not found").size(), close);
        } else {
          ok = conn.respond(404, text_plain, "not found", close);
        }
        if (!ok || close) break;
      }
      // The descriptor leaves the open set before the connection closes it, so shutdown never
      // touches a reused number.
      std::lock_guard lock(mu);
      open_fds.erase(fd);
    }
    std::lock_guard lock(mu);
    if (--active == 0) cv.notify_all();
  }
};

MetricsHttpListener::MetricsHttpListener(MetricsHttpOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
}

MetricsHttpListener::~MetricsHttpListener() { shutdown(); }

std::expected<void, ServeError> MetricsHttpListener::start() {
  auto bound = bind_listen_socket(impl_->options.listen);
  if (!bound) return std::unexpected(bound.error());
  impl_->bound = *bound;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) return std::unexpected(ServeError::transport(std::strerror(errno)));
  impl_->acceptor = common::spawn_named_or_abort("kelvarin-metrics-accept", "metrics listener",
                                                 [this] { impl_->accept_loop(); });
  std::lock_guard lock(impl_->mu);
  impl_->started = true;
  return {};
}

uint16_t MetricsHttpListener::port() const { return impl_->bound.port; }

std::string MetricsHttpListener::local_address() const { return impl_->bound.address(); }

void MetricsHttpListener::shutdown() {
  if (!impl_) return;
  {
    std::unique_lock lock(impl_->mu);
    if (!impl_->started) return;
    if (impl_->stopping) {
      // Another thread is stopping: return once it has finished.
      impl_->cv.wait(lock, [this] { return impl_->stopped; });
      return;
    }
    impl_->stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
  impl_->acceptor.join();
  std::unique_lock lock(impl_->mu);
  for (int fd : impl_->open_fds) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.wait(lock, [this] { return impl_->active == 0; });
  impl_->stopped = true;
  impl_->cv.notify_all();
}

}  // namespace kelvarin::server
