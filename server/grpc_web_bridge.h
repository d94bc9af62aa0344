// The gRPC-Web bridge: one browser call, read over HTTP/1.1, made to the node's own gRPC server
// through its in-process channel, and the answer written back as gRPC-Web frames.
#pragma once

#include <memory>

#include "server/cors.h"
#include "server/grpc_web.h"
#include "server/http1.h"

namespace grpc {
class Channel;
}

namespace kelvarin::server::grpc_web {

// Serves `req` (a POST whose content type is gRPC-Web in `mode`) and writes the whole response,
// with `extra_headers` (the CORS headers) on it. Returns false when the connection cannot go on.
bool serve_call(http1::Connection& conn, const http1::Request& req, Mode mode,
                const std::shared_ptr<grpc::Channel>& channel, const HeaderList& extra_headers,
                bool close);

}  // namespace kelvarin::server::grpc_web
