// The plain-HTTP listener of the admin console's port, serving the Prometheus page at /metrics.
//
// GET /metrics answers the page of node_metrics::page() with the exposition content type, HEAD
// /metrics the same head without the body; every other request, other methods on /metrics too,
// answers 404 "not found" (a HEAD request the head of that answer only; the console's own files
// are not part of this build). A request body is read and dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "server/listener.h"

namespace kelvarin::server {

struct MetricsHttpOptions {
  std::string listen = "127.0.0.1:0";
  // How long a kept-alive connection may wait between requests.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long a new connection may take to send its first request, head and body (and a kept one
  // each next request, from its first byte).
  std::chrono::milliseconds first_bytes_timeout{10'000};
  size_t max_connections = 64;
};

class MetricsHttpListener {
 public:
  explicit MetricsHttpListener(MetricsHttpOptions options);
  ~MetricsHttpListener();
  MetricsHttpListener(const MetricsHttpListener&) = delete;
  MetricsHttpListener& operator=(const MetricsHttpListener&) = delete;

  std::expected<void, ServeError> start();
  uint16_t port() const;
  std::string local_address() const;
  // Stops accepting and closes every connection. Idempotent.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvarin::server
