// Services that the node lists and routes but cannot serve yet.
//
// The single-shard node registers every service of its shape, so that reflection lists it and a
// client learns the whole surface it will have. Each method of a service whose subsystem is not
// built answers UNIMPLEMENTED with a message naming the method and the missing capability,
// instead of gRPC's bare "unimplemented" for an unknown method.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace grpc {
class Service;
}

namespace kelvarin::server {

// What a not-yet-served service stands for, e.g. {"kelvarin.v1.PackService", "knowledge packs"}.
struct MissingCapability {
  std::string service;     // full name, package included
  std::string capability;  // what the node lacks, in a few words
};

// The text of every answer: "{method path} is not implemented yet: this node has no {capability}",
// the method path as "kelvarin.v1.PackService/ListPacks".
std::string unimplemented_message(std::string_view service, std::string_view method,
                                  std::string_view capability);

// A service with every method of `missing.service` in the served schema, each answering
// UNIMPLEMENTED. A service the served schema does not declare is a broken invariant.
std::unique_ptr<grpc::Service> make_unimplemented_service(const MissingCapability& missing);

// The services of the single-shard node that are not built yet, in serving order.
const std::vector<MissingCapability>& single_shard_missing_services();

}  // namespace kelvarin::server
