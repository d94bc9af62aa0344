// Fuzz target (libFuzzer): the parameters of an ExecuteCypher request as a client sends them, and
// the bounded text the debug events make of them. Whatever decodes as a request converts to a
// parameter map with one entry per field in ascending name order, every number following the
// integer-or-float rule, and renders within its limits at both sizes. Whatever does not decode
// goes through the strict decoder the service uses to say why, which leaves nothing behind.
#include <google/protobuf/struct.pb.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kelvarin/v1/query.pb.h"
#include "proto/canonical.h"
#include "server/value_render.h"

namespace {

using namespace kelvarin;
using namespace kelvarin::server;
namespace pb = google::protobuf;

void check(bool ok) {
  if (!ok) std::abort();
}

// The converted value against the protobuf value it came from, at every depth.
void check_same(const pb::Value& in, const types::Value& out) {
  using K = pb::Value::KindCase;
  switch (in.kind_case()) {
    case K::kNumberValue: {
      const double x = in.number_value();
      if (out.is_int()) {
        check(std::isfinite(x) && std::trunc(x) == x && std::fabs(x) <= 9223372036854775808.0);
        // Saturation only at +2^63; everything below it is exact.
        check(x >= 9223372036854775808.0 || static_cast<double>(out.as_int()) == x);
      } else {
        check(out.is_float());
        const double y = out.as_float();
        check(!std::isfinite(x) || std::trunc(x) != x || std::fabs(x) > 9223372036854775808.0);
        check(std::isnan(x) ? std::isnan(y) : x == y);
      }
      return;
    }
    case K::kStringValue:
      check(out.is_string() && out.as_string() == in.string_value());
      return;
    case K::kBoolValue:
      check(out.is_bool() && out.as_bool() == in.bool_value());
      return;
    case K::kStructValue: {
      check(out.is_map() && out.as_map().size() == in.struct_value().fields().size());
      for (const auto& [k, v] : in.struct_value().fields()) {
        auto it = out.as_map().find(k);
        check(it != out.as_map().end());
        check_same(v, it->second);
      }
      return;
    }
    case K::kListValue: {
      const auto& items = in.list_value().values();
      check(out.is_list() && out.as_list().size() == static_cast<size_t>(items.size()));
      for (int i = 0; i < items.size(); ++i) check_same(items[i], out.as_list()[static_cast<size_t>(i)]);
      return;
    }
    case K::kNullValue:
    case K::KIND_NOT_SET:
      check(out.is_null());
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  v1::CypherRequest req;
  if (!req.ParseFromArray(data, static_cast<int>(size))) {
    v1::CypherRequest scratch;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!proto::decode_canonical(bytes, &scratch)) check(scratch.ByteSizeLong() == 0);
    return 0;
  }
  pb::Value whole;
  *whole.mutable_struct_value() = req.params();
  check_same(whole, types::Value(struct_to_params(req.params())));

  static constexpr std::string_view kCut = "…[truncated]";
  for (const RenderLimits& limits : {kShortRenderLimits, kLongRenderLimits}) {
    const std::string text = render_params(req.params(), limits);
    const size_t chars = utf8_chars(text);
    check(chars <= limits.total_chars ||
          (chars == limits.total_chars + utf8_chars(kCut) && text.ends_with(kCut)));
  }
  return 0;
}
