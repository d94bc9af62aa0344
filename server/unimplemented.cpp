/*
 * Builds gRPC services that answer each of their methods with UNIMPLEMENTED and a message naming
 * what the node lacks. make_unimplemented_service looks the service up in the embedded descriptor
 * set and registers one error handler per method found there, so the method list follows the
 * schema and is not written here. The descriptor set is parsed on first use and shared by later
 * lookups; single_shard_missing_services supplies the names and capability texts.
 */
#include "server/unimplemented.h"

#include <fmt/core.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/impl/service_type.h>
#include <grpcpp/support/method_handler.h>

#include <deque>

#include "common/error.h"
#include "proto/descriptor_set.h"

namespace kelvarin::server {

namespace {

using grpc::internal::RpcMethod;

// Parsed once, on first use, and never freed, so the pointers find_service returns into it stay
// valid for the life of the process.
const google::protobuf::FileDescriptorSet& served_set() {
  static const auto* set = [] {
    auto* s = new google::protobuf::FileDescriptorSet();
    auto bytes = proto::served_descriptor_set();
    if (!s->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      KV_FATAL("the embedded descriptor set does not parse");
    }
    return s;
  }();
  return *set;
}

const google::protobuf::ServiceDescriptorProto* find_service(std::string_view full_name) {
  for (const auto& file : served_set().file()) {
    for (const auto& svc : file.service()) {
      // Descriptors hold package and name apart: "kelvarin.v1" and "PackService" are joined to
      // match "kelvarin.v1.PackService"; a file without a package gets no leading dot.
      std::string name = file.package().empty() ? svc.name() : file.package() + "." + svc.name();
      if (name == full_name) return &svc;
    }
  }
  return nullptr;
}

RpcMethod::RpcType rpc_type(const google::protobuf::MethodDescriptorProto& m) {
  // Both flags must be tested together first, or a bidirectional method would be taken for a
  // client-streaming one.
  if (m.client_streaming() && m.server_streaming()) return RpcMethod::BIDI_STREAMING;
  if (m.client_streaming()) return RpcMethod::CLIENT_STREAMING;
  if (m.server_streaming()) return RpcMethod::SERVER_STREAMING;
  return RpcMethod::NORMAL_RPC;
}

class UnimplementedService final : public grpc::Service {
 public:
  explicit UnimplementedService(const MissingCapability& missing) {
    const auto* svc = find_service(missing.service);
    if (svc == nullptr) KV_FATAL("a registered service is missing from the served schema");
    for (const auto& m : svc->method()) {
      // gRPC keeps the name pointer; the deque never moves its strings.
      const std::string& path =
          paths_.emplace_back(fmt::format("/{}/{}", missing.service, m.name()));
      // The base class takes ownership of the method object, and that object of its handler. A
      // path looks like "/kelvarin.v1.PackService/ListPacks".
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), rpc_type(m),
          new grpc::internal::ErrorMethodHandler<grpc::StatusCode::UNIMPLEMENTED>(
              unimplemented_message(missing.service, m.name(), missing.capability))));
    }
  }

 private:
  std::deque<std::string> paths_;
};

}  // namespace

std::string unimplemented_message(std::string_view service, std::string_view method,
                                  std::string_view capability) {
  return fmt::format("{}/{} is not implemented yet: this node has no {}", service, method,
                     capability);
}

std::unique_ptr<grpc::Service> make_unimplemented_service(const MissingCapability& missing) {
  return std::make_unique<UnimplementedService>(missing);
}

// Each capability text must read on from "this node has no", so it carries no article or full
// stop.
const std::vector<MissingCapability>& single_shard_missing_services() {
  static const auto* list = new std::vector<MissingCapability>{
      {"kelvarin.v1.MemoryService",
       "agent memory service (episodes, documents, sessions, memory context)"},
      {"kelvarin.v1.PackService", "knowledge pack service"},
      {"kelvarin.v1.AdminService", "administration service"},
      {"kelvarin.v1.AdminInspectService", "inspection service"},
      {"kelvarin.v1.SettingsService", "runtime settings service"},
      {"kelvarin.v1.LlmConfigService", "language-model configuration service"},
      {"kelvarin.v1.PromptService", "prompt template service"},
  };
  return *list;
}

}  // namespace kelvarin::server
