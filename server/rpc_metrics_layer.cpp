/*
 * Times calls by interception: the factory attaches an interceptor to recordable calls, its
 * constructor starts the clock, and the first batch that sends initial metadata or a status stops
 * it and records into the shared RpcMetrics.
 */
#include "server/rpc_metrics_layer.h"

#include <grpcpp/server_context.h>

#include <chrono>
#include <string>

namespace kelvarin::server {

namespace {

using grpc::experimental::InterceptionHookPoints;

class MetricsInterceptor final : public grpc::experimental::Interceptor {
 public:
  MetricsInterceptor(grpc::experimental::ServerRpcInfo* info, std::shared_ptr<RpcMetrics> metrics)
      : info_(info),
        metrics_(std::move(metrics)),
        path_(info->method()),
        start_(std::chrono::steady_clock::now()) {}

  void Intercept(grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!done_ &&
        (methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_INITIAL_METADATA) ||
         methods->QueryInterceptionHookPoint(InterceptionHookPoints::PRE_SEND_STATUS))) {
      // Set even for a cancelled call. Metadata and status may arrive in separate batches, and the
      // flag keeps the later one from counting the call twice.
      done_ = true;
      grpc::ServerContextBase* ctx = info_->server_context();
      if (ctx == nullptr || !ctx->IsCancelled()) {
        metrics_->record(path_, std::chrono::steady_clock::now() - start_);
      }
    }
    // Needed for every batch, recorded or not; without it the call would stall.
    methods->Proceed();
  }

 private:
  grpc::experimental::ServerRpcInfo* info_;
  std::shared_ptr<RpcMetrics> metrics_;
  std::string path_;
  std::chrono::steady_clock::time_point start_;
  bool done_ = false;
};

}  // namespace

grpc::experimental::Interceptor* MetricsLayer::CreateServerInterceptor(
    grpc::experimental::ServerRpcInfo* info) {
  const char* method = info->method();
  if (method == nullptr || !is_recordable(method)) return nullptr;
  return new MetricsInterceptor(info, metrics_);
}

}  // namespace kelvarin::server
