// Server reflection, both protocol versions (grpc.reflection.v1 and grpc.reflection.v1alpha),
// over the schema embedded in the executable, source comments included.
//
// A client lists the services the server actually serves and fetches the schema files that
// describe them, with the files they import; symbols resolve through the same schema.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace grpc {
class Service;
}

namespace kelvarin::server {

// The full names of the services a server serves ("kelvarin.v1.QueryService"), in registration
// order. Filled once while the server is built, before it takes calls; read-only afterwards.
struct ServedServices {
  std::vector<std::string> names;
};

// The two reflection services over the embedded schema, listing `served`.
std::unique_ptr<grpc::Service> make_reflection_v1(std::shared_ptr<const ServedServices> served);
std::unique_ptr<grpc::Service> make_reflection_v1alpha(
    std::shared_ptr<const ServedServices> served);

// The full method paths ("/kelvarin.v1.QueryService/ExecuteCypher") of the named services, as the
// embedded schema and the reflection protocol define them; unknown services contribute none.
std::vector<std::string> method_paths_of(const std::vector<std::string>& service_names);

}  // namespace kelvarin::server
