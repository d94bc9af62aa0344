// Which browser origins may call the node.
//
// While no authorization gate exists every call is anonymous, so a page from any web site open in
// the operator's browser could drive a node listening on loopback. The policy therefore allows
// only loopback origins (and the origins the operator names, such as the console's own).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kelvarin::server {

// True for an origin ("scheme://host[:port]") whose host is a loopback name or address:
// "localhost" (and names below ".localhost"), 127.0.0.0/8 and [::1].
bool origin_is_loopback(std::string_view origin);

struct CorsPolicy {
  // Origins allowed besides the loopback ones, compared exactly (e.g. the console's own origin).
  std::vector<std::string> extra_origins{};

  bool allows(std::string_view origin) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Headers of a response to a request from an allowed `origin`: the origin itself (never "*"),
// "Vary: Origin", and every response header exposed, so that a page reads the gRPC status.
HeaderList cors_response_headers(std::string_view origin);

// Headers of the answer to an allowed preflight: the above plus any method and any request header.
// Credentials are not allowed and no max age is sent.
HeaderList cors_preflight_headers(std::string_view origin);

}  // namespace kelvarin::server
