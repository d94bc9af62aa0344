// The metrics layer of the gRPC server: times every call of the node's own package into the
// shared RpcMetrics, browser calls included (they reach the server by their translated path).
//
// Includes gRPC headers: only the listener includes this file.
#pragma once

#include <grpcpp/support/server_interceptor.h>

#include <memory>

#include "server/rpc_metrics.h"

namespace kelvarin::server {

// Creates one interceptor per call of a registered method; the time runs from the call's arrival
// until its response head (or status) is ready. A call cancelled before then is not recorded.
class MetricsLayer : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  explicit MetricsLayer(std::shared_ptr<RpcMetrics> metrics) : metrics_(std::move(metrics)) {}
  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override;

 private:
  std::shared_ptr<RpcMetrics> metrics_;
};

}  // namespace kelvarin::server
