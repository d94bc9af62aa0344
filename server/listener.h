// The node's one gRPC port: gRPC over HTTP/2 and gRPC-Web over HTTP/1.1 on the same TCP listener.
//
// Each accepted connection is sorted by its first bytes: the HTTP/2 preface goes to the gRPC
// server, anything else to the HTTP/1.1 side, which answers CORS preflights and bridges gRPC-Web
// calls into the same server through its in-process channel. Every call, whichever way it came,
// passes the metrics layer before its service; reflection (v1 and v1alpha) is served after the
// caller's services.
//
// Browsers may call only from loopback origins (and the origins the policy names): while no
// authorization gate exists, a page from any other site must not be able to drive the node.
//
// Usage: construct, add_service() for each service, start(), then wait() (or shutdown() from
// elsewhere). No gRPC headers here: services are passed by pointer and stay owned by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "server/cors.h"
#include "server/rpc_metrics.h"

namespace grpc {
class Service;
}

namespace kelvarin::server {

// The error of serving a listener.
class ServeError {
 public:
  enum class Kind { Bind, Transport };

  static ServeError bind(std::string address, std::string os_error);
  static ServeError transport(std::string text);

  Kind kind() const { return kind_; }
  // "failed to bind {address}: {error}", or the gRPC server's own text.
  std::string display() const;

 private:
  Kind kind_ = Kind::Transport;
  std::string address_;
  std::string text_;
};

// The largest message the node accepts, in either transport: above the raft transport's largest
// message (16 MiB by default) with room for pack artifacts and large documents.
inline constexpr size_t kMaxReceiveMessageBytes = 64u << 20;

struct ListenerOptions {
  // "host:port" ("[::1]:50051" for IPv6); port 0 picks a free port.
  std::string listen = "127.0.0.1:0";
  CorsPolicy cors{};
  // Shared with the inspection service; created when null.
  std::shared_ptr<RpcMetrics> metrics{};
  size_t max_receive_message_bytes = kMaxReceiveMessageBytes;
  // How long an HTTP/1.1 connection may sit idle before it is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a new connection may take to send its first bytes (and an HTTP/1.1 request its head).
  std::chrono::milliseconds first_bytes_timeout{10'000};
  // The least average pace of a gRPC-Web request body: once the head is in, the body is due within
  // the first-bytes timeout plus a second for every this many bytes that arrive, else it is
  // answered 408 and the connection closes. Far below any real client's upload; 0 leaves bodies to
  // the idle timeout alone, which lets a client trickle one a byte per idle period for ever.
  // Answers are held to the same pace: the time their writes wait on a client that does not read
  // may add up to the first-bytes timeout plus a second for every this many bytes written, else
  // the connection closes.
  uint64_t min_body_bytes_per_second = 1024;
  // HTTP/1.1 connections served at once; more are answered 503 and closed.
  size_t max_http1_connections = 256;
  // New connections still to send their first bytes; more are closed on arrival.
  size_t max_pending_connections = 128;
};

class Listener {
 public:
  explicit Listener(ListenerOptions options);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Before start(): a service to serve, owned by the caller and alive until the listener ends.
  void add_service(grpc::Service* service);

  // Binds, builds the server and starts accepting. Bind failures are ServeError::Bind.
  std::expected<void, ServeError> start();

  // After start(): the bound port and "host:port" (IPv6 hosts in brackets).
  uint16_t port() const;
  std::string local_address() const;
  const std::shared_ptr<RpcMetrics>& metrics() const;
  // The full names of the services served, reflection's included.
  std::vector<std::string> served_services() const;

  // Blocks until shutdown() has finished.
  void wait();
  // Stops accepting, ends calls in flight, closes every connection. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Splits "host:port" / "[v6]:port"; false when malformed.
bool split_host_port(const std::string& address, std::string& host, uint16_t& port);

// A listening TCP socket bound to "host:port" (port 0: any free port), with the address it got.
struct BoundSocket {
  int fd = -1;
  std::string host;  // numeric
  uint16_t port = 0;
  // "host:port", IPv6 hosts in brackets.
  std::string address() const;
};
std::expected<BoundSocket, ServeError> bind_listen_socket(const std::string& listen);

// Waits for the next connection on `listen_fd` and accepts it (close-on-exec, Nagle off). Returns
// -1 once `wake_fd` becomes readable (the owner is stopping) or polling fails for good. Running
// out of descriptors backs off briefly instead of spinning.
int accept_connection(int listen_fd, int wake_fd);

}  // namespace kelvarin::server
