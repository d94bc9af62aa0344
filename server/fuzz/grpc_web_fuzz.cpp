// Fuzz target (libFuzzer): what a browser sends to the gRPC-Web bridge — request bodies in both
// forms, base64, timeouts, content types and origins. Whatever decodes must re-encode to bytes
// that decode to the same messages.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server/cors.h"
#include "server/grpc_web.h"

namespace {

using namespace kelvarin::server;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (grpc_web::Mode mode : {grpc_web::Mode::Binary, grpc_web::Mode::Text}) {
    if (auto messages = grpc_web::decode_request(mode, in)) {
      std::string again;
      for (const std::string& m : *messages) {
        again += grpc_web::encode_frame(grpc_web::Mode::Binary, grpc_web::kMessageFlag, m);
      }
      auto round = grpc_web::decode_request(grpc_web::Mode::Binary, again);
      check(round.has_value() && *round == *messages);
    }
  }
  if (auto raw = grpc_web::base64_decode(in)) {
    check(grpc_web::base64_decode(grpc_web::base64_encode(*raw)) == raw);
  }
  (void)grpc_web::parse_timeout(in);
  (void)grpc_web::mode_of(in);
  (void)origin_is_loopback(in);
  return 0;
}
