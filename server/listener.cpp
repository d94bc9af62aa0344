#include "server/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/grpc.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/server_builder_option.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/server_posix.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/named_thread.h"
#include "server/grpc_web.h"
#include "server/grpc_web_bridge.h"
#include "server/http1.h"
#include "server/status_map.h"
#include "server/reflection.h"
#include "server/rpc_metrics_layer.h"

namespace kelvarin::server {

ServeError ServeError::bind(std::string address, std::string os_error) {
  ServeError e;
  e.kind_ = Kind::Bind;
  e.address_ = std::move(address);
  e.text_ = std::move(os_error);
  return e;
}

ServeError ServeError::transport(std::string text) {
  ServeError e;
  e.kind_ = Kind::Transport;
  e.text_ = std::move(text);
  return e;
}

std::string ServeError::display() const {
  if (kind_ == Kind::Bind) return fmt::format("failed to bind {}: {}", address_, text_);
  return text_;
}

bool split_host_port(const std::string& address, std::string& host, uint16_t& port) {
  std::string_view a = address;
  std::string_view port_text;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') {
      return false;
    }
    host = std::string(a.substr(1, close - 1));
    port_text = a.substr(close + 2);
  } else {
    size_t colon = a.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = std::string(a.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;  // IPv6 needs brackets
    port_text = a.substr(colon + 1);
  }
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), p);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      p > 65535 || host.empty()) {
    return false;
  }
  port = static_cast<uint16_t>(p);
  return true;
}

std::string BoundSocket::address() const {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

std::expected<BoundSocket, ServeError> bind_listen_socket(const std::string& listen) {
  BoundSocket out;
  uint16_t want = 0;
  if (!split_host_port(listen, out.host, want)) {
    return std::unexpected(ServeError::bind(listen, "not a host:port address"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(want);
  int rc = ::getaddrinfo(out.host.c_str(), port_text.c_str(), &hints, &res);
  if (rc != 0) return std::unexpected(ServeError::bind(listen, ::gai_strerror(rc)));
  std::string last_error = "no address";
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = std::strerror(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 1024) != 0) {
      last_error = std::strerror(errno);
      ::close(fd);
      continue;
    }
    out.fd = fd;
    break;
  }
  ::freeaddrinfo(res);
  if (out.fd < 0) return std::unexpected(ServeError::bind(listen, last_error));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    out.port = ntohs(a->sin6_port);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    out.port = ntohs(a->sin_port);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
  }
  out.host = text;
  return out;
}

int accept_connection(int listen_fd, int wake_fd) {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (fds[1].revents != 0) return -1;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Out of descriptors or memory: back off briefly instead of spinning.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    // Nagle's algorithm off; a failure leaves the connection served anyway.
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
  }
}

namespace {

constexpr std::string_view kHttp2Method = "PRI";

std::string_view read_failure_text(http1::ReadResult r) {
  switch (r) {
    case http1::ReadResult::TooLarge:
      return "request body too large\n";
    case http1::ReadResult::HeadTooLarge:
      return "request header fields too large\n";
    case http1::ReadResult::Unsupported:
      return "unsupported transfer coding\n";
    case http1::ReadResult::TimedOut:
      return "request not received in time\n";
    default:
      return "malformed HTTP request\n";
  }
}

// Collects the names of the registered services once the server is built, before it starts.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  explicit ServiceListPlugin(std::shared_ptr<ServedServices> out) : out_(std::move(out)) {}
  std::string name() override { return "kelvarin_service_list"; }
  void InitServer(grpc::ServerInitializer*) override {}
  void Finish(grpc::ServerInitializer* si) override {
    if (const std::vector<std::string>* names = si->GetServiceList()) out_->names = *names;
  }
  void ChangeArguments(const std::string&, void*) override {}

 private:
  std::shared_ptr<ServedServices> out_;
};

class ServiceListOption final : public grpc::ServerBuilderOption {
 public:
  explicit ServiceListOption(std::shared_ptr<ServedServices> out) : out_(std::move(out)) {}
  void UpdateArguments(grpc::ChannelArguments*) override {}
  void UpdatePlugins(std::vector<std::unique_ptr<grpc::ServerBuilderPlugin>>* plugins) override {
    plugins->push_back(std::make_unique<ServiceListPlugin>(out_));
  }

 private:
  std::shared_ptr<ServedServices> out_;
};

// Answers every path no service serves with UNIMPLEMENTED.
class UnservedMethods final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    // The metrics layer sees these calls too, by their path, and counts them.
    std::string path = ctx->method();
    // Paths are bytes from the client: cut a long one at a character boundary, so that the
    // status stays UTF-8 text.
    path = bounded_message(std::move(path), 203);
    return new Reactor(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                    fmt::format("this node does not serve {}", path)));
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(grpc::Status status) { Finish(std::move(status)); }
    void OnDone() override { delete this; }
  };
};

}  // namespace

struct Listener::Impl {
  ListenerOptions options;
  std::vector<grpc::Service*> services;
  std::shared_ptr<ServedServices> served = std::make_shared<ServedServices>();
  std::unique_ptr<grpc::Service> reflection_v1;
  std::unique_ptr<grpc::Service> reflection_v1alpha;
  std::unique_ptr<UnservedMethods> unserved;
  std::unique_ptr<grpc::Server> server;
  std::shared_ptr<grpc::Channel> channel;

  std::string host;
  uint16_t port = 0;
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread acceptor;

  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  bool stopped = false;
  size_t active = 0;       // connection threads alive
  size_t pending = 0;      // connections whose first bytes are awaited
  size_t http1_count = 0;  // HTTP/1.1 connections being served
  std::set<int> open_fds;  // connections a connection thread is serving

  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::expected<void, ServeError> bind_socket() {
    auto bound = bind_listen_socket(options.listen);
    if (!bound) return std::unexpected(bound.error());
    listen_fd = bound->fd;
    host = bound->host;
    port = bound->port;
    return {};
  }

  std::expected<void, ServeError> build_server() {
    grpc::ServerBuilder b;
    // Our own acceptor owns the port; gRPC never listens itself.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 5000);
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3000);
    b.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
    b.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
    b.SetMaxReceiveMessageSize(static_cast<int>(options.max_receive_message_bytes));
    for (grpc::Service* s : services) b.RegisterService(s);
    reflection_v1 = make_reflection_v1(served);
    reflection_v1alpha = make_reflection_v1alpha(served);
    b.RegisterService(reflection_v1.get());
    b.RegisterService(reflection_v1alpha.get());
    unserved = std::make_unique<UnservedMethods>();
    b.RegisterCallbackGenericService(unserved.get());
    std::vector<std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>> layers;
    layers.push_back(std::make_unique<MetricsLayer>(options.metrics));
    b.experimental().SetInterceptorCreators(std::move(layers));
    b.SetOption(std::make_unique<ServiceListOption>(served));
    server = b.BuildAndStart();
    if (!server) return std::unexpected(ServeError::transport("the gRPC server failed to start"));
    options.metrics->set_served_methods(method_paths_of(served->names));
    grpc::ChannelArguments args;
    // The server enforces the receive limit; answers coming back to the bridge are not limited
    // again.
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    channel = server->InProcessChannel(args);
    return {};
  }

  void accept_loop() {
    for (;;) {
      const int c = accept_connection(listen_fd, wake_fd);
      if (c < 0) return;
      {
        std::lock_guard lock(mu);
        // Connections still to show their first bytes are bounded on their own, so that silent
        // ones cannot keep HTTP/2 clients out for longer than the first-bytes deadline.
        if (stopping || pending >= options.max_pending_connections) {
          ::close(c);
          continue;
        }
        ++active;
        ++pending;
        open_fds.insert(c);
      }
      auto t = common::spawn_named("kelvarin-conn", [this, c] { serve_connection(c); });
      if (t) {
        t->detach();
      } else {
        // No thread will sniff this connection: its claim on the pending bound goes too, or
        // enough failed spawns would shut every later client out.
        {
          std::lock_guard lock(mu);
          --pending;
        }
        release(c, true);
      }
    }
  }

  // Ends a connection thread's claim on `fd`; closes it when asked.
  void release(int fd, bool close_fd) {
    std::lock_guard lock(mu);
    open_fds.erase(fd);
    if (close_fd) ::close(fd);
    if (--active == 0) cv.notify_all();
  }

  // Waits for the first bytes and decides: HTTP/2 (its preface starts with "PRI") or HTTP/1.1.
  enum class Protocol { Http2, Http1, Gone };
  Protocol sniff(int fd) {
    auto deadline = std::chrono::steady_clock::now() + options.first_bytes_timeout;
    char buf[3];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Protocol::Gone;
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Protocol::Gone;
      ssize_t got = ::recv(fd, buf, sizeof buf, MSG_PEEK);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return Protocol::Gone;
      std::string_view seen(buf, static_cast<size_t>(got));
      if (!kHttp2Method.starts_with(seen)) return Protocol::Http1;
      if (seen.size() == kHttp2Method.size()) return Protocol::Http2;
      // A prefix of the preface so far: wait for the rest without spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  void serve_connection(int fd) {
    Protocol p = sniff(fd);
    bool admitted = true;
    {
      std::lock_guard lock(mu);
      --pending;
      if (p == Protocol::Http1) {
        admitted = http1_count < options.max_http1_connections;
        if (admitted) ++http1_count;
      }
    }
    if (p == Protocol::Gone) {
      release(fd, true);
      return;
    }
    if (!admitted) {
      {
        http1::Connection conn(fd, std::chrono::milliseconds(1000));
        // Read the request first: closing over unread bytes resets the connection, and the
        // client might lose the answer. It is due whole within the first-bytes deadline: a client
        // trickling its head, or the last chunk or trailer fields of a chunked body, must not hold
        // this thread for longer, and turned-away connections are held to no count of slots.
        http1::Request ignored;
        const http1::ReadResult r =
            conn.read_request(ignored, 0, options.first_bytes_timeout, http1::Due::Whole);
        if (conn.respond(503, {{"content-type", "text/plain; charset=utf-8"}},
                         "too many HTTP/1.1 connections\n", true) &&
            r != http1::ReadResult::Ok) {
          conn.linger_before_close();
        }
        std::lock_guard lock(mu);
        open_fds.erase(fd);
      }
      release(fd, false);
      return;
    }
    if (p == Protocol::Http2) {
      std::unique_lock lock(mu);
      open_fds.erase(fd);
      if (stopping) {
        ::close(fd);
      } else {
        // gRPC needs a non-blocking descriptor, and owns it from here on.
        int flags = ::fcntl(fd, F_GETFL, 0);
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
        grpc::AddInsecureChannelFromFd(server.get(), fd);
      }
      if (--active == 0) cv.notify_all();
      return;
    }
    {
      http1::Connection conn(fd, options.idle_timeout);
      serve_http1(conn);
      // Out of the open set before the connection closes the descriptor, so that shutdown never
      // touches a reused number.
      std::lock_guard lock(mu);
      open_fds.erase(fd);
      --http1_count;
    }
    release(fd, false);
  }

  void serve_http1(http1::Connection& conn) {
    // The text form is base64 of the frames: 4 bytes for every 3, plus framing.
    const size_t max_body = options.max_receive_message_bytes / 3 * 4 + 4096;
    const http1::Headers text_plain{{"content-type", "text/plain; charset=utf-8"}};
    // A request head is due within the first-bytes deadline (of the connection's start, then of
    // the request's first byte), and its body at a least average pace after it, so that a client
    // trickling a byte now and then cannot hold an HTTP/1.1 slot for minutes; between requests the
    // idle timeout applies. The answers are held to the same pace, or a client reading a large
    // one a little now and then would hold the slot just as long.
    const http1::BodyPace pace{options.first_bytes_timeout, options.min_body_bytes_per_second};
    conn.set_write_pace(pace);
    for (bool first = true;; first = false) {
      http1::Request req;
      http1::ReadResult r =
          first ? conn.read_request(req, max_body, options.first_bytes_timeout, pace)
                : conn.read_next_request(req, max_body, options.first_bytes_timeout, pace);
      if (r != http1::ReadResult::Ok) {
        if (const int status = http1::status_of(r)) {
          if (conn.respond(status, text_plain, read_failure_text(r), true)) {
            conn.linger_before_close();
          }
        }
        return;
      }
      bool close = !req.keep_alive();
      {
        std::lock_guard lock(mu);
        close = close || stopping;
      }
      HeaderList cors;
      std::optional<std::string_view> origin = req.header("origin");
      if (origin) {
        // Refused before anything runs: hiding the answer from the page is not enough, the call
        // itself must not happen.
        if (!options.cors.allows(*origin)) {
          conn.respond(403, text_plain, "origin not allowed\n", true);
          return;
        }
        cors = cors_response_headers(*origin);
      }
      bool ok;
      std::optional<grpc_web::Mode> mode;
      if (req.method == "OPTIONS") {
        ok = conn.respond(204, origin ? cors_preflight_headers(*origin) : HeaderList{}, "", close);
      } else if (req.method == "POST" &&
                 (mode = grpc_web::mode_of(req.header("content-type").value_or("")))) {
        ok = grpc_web::serve_call(conn, req, *mode, channel, cors, close);
      } else {
        HeaderList h = cors;
        h.insert(h.end(), text_plain.begin(), text_plain.end());
        int status = req.method == "POST" ? 415 : 404;
        constexpr std::string_view kServes =
            "this port serves gRPC over HTTP/2 and gRPC-Web over HTTP/1.1\n";
        // A HEAD answer carries no body: one sent anyway would be read as the start of the next
        // answer on a kept-alive connection.
        ok = req.method == "HEAD" ? conn.respond_head(status, h, kServes.size(), close)
                                  : conn.respond(status, h, kServes, close);
      }
      if (!ok || close) return;
    }
  }

  void stop() {
    {
      std::unique_lock lock(mu);
      if (stopping) {
        // Another thread is stopping: return only once it has finished, so that a caller may
        // destroy the listener right after.
        cv.wait(lock, [this] { return stopped; });
        return;
      }
      stopping = true;
    }
    if (wake_fd >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
    }
    if (acceptor.joinable()) acceptor.join();
    if (listen_fd >= 0) {
      ::close(listen_fd);
      listen_fd = -1;
    }
    {
      // Wake every HTTP/1.1 reader and every connection still being sorted.
      std::lock_guard lock(mu);
      for (int fd : open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    if (server) server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return active == 0; });
    }
    if (server) server->Wait();
    std::lock_guard lock(mu);
    stopped = true;
    cv.notify_all();
  }
};

Listener::Listener(ListenerOptions options) : impl_(std::make_unique<Impl>()) {
  // gRPC stays initialized for the rest of the process: tearing it down when the last server goes
  // away joins its executor threads, which may sit out a 10 s poll first.
  static const bool grpc_ready = (grpc_init(), true);
  (void)grpc_ready;
  impl_->options = std::move(options);
  if (!impl_->options.metrics) impl_->options.metrics = std::make_shared<RpcMetrics>();
}

Listener::~Listener() { shutdown(); }

void Listener::add_service(grpc::Service* service) { impl_->services.push_back(service); }

std::expected<void, ServeError> Listener::start() {
  if (auto r = impl_->bind_socket(); !r) return r;
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl_->wake_fd < 0) return std::unexpected(ServeError::transport(std::strerror(errno)));
  if (auto r = impl_->build_server(); !r) return r;
  impl_->acceptor = common::spawn_named_or_abort("kelvarin-grpc-accept", "listener",
                                                 [this] { impl_->accept_loop(); });
  std::lock_guard lock(impl_->mu);
  impl_->started = true;
  return {};
}

uint16_t Listener::port() const { return impl_->port; }

std::string Listener::local_address() const {
  return BoundSocket{-1, impl_->host, impl_->port}.address();
}

const std::shared_ptr<RpcMetrics>& Listener::metrics() const { return impl_->options.metrics; }

std::vector<std::string> Listener::served_services() const { return impl_->served->names; }

void Listener::wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [this] { return impl_->stopped || !impl_->started; });
}

void Listener::shutdown() {
  if (!impl_) return;
  bool started;
  {
    std::lock_guard lock(impl_->mu);
    started = impl_->started;
  }
  if (started) impl_->stop();
}

}  // namespace kelvarin::server
