// The canonical decoder on effects batches, the replicated unit of every write. A batch of the
// generated type is read and written through its generated accessors; the same bytes read into a
// message of a dynamic factory take the descriptor walk, and both must agree on the outcome, the
// error and the bytes written back.
#include <google/protobuf/dynamic_message.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/canonical_check.h"
#include "kelvarin/v1/effects.pb.h"

namespace {

void check_generated_as_walk(std::string_view bytes) {
  static google::protobuf::DynamicMessageFactory factory;
  static const google::protobuf::Message* const walked_prototype =
      factory.GetPrototype(kelvarin::v1::EffectsBatch::descriptor());
  kelvarin::v1::EffectsBatch generated;
  std::unique_ptr<google::protobuf::Message> walked(walked_prototype->New());
  auto a = kelvarin::proto::decode_canonical(bytes, &generated);
  auto b = kelvarin::proto::decode_canonical(bytes, walked.get());
  if (a.has_value() != b.has_value()) {
    std::fprintf(stderr, "generated and walked decodes disagree on success\n");
    std::abort();
  }
  if (!a) {
    if (a.error().display() != b.error().display()) {
      std::fprintf(stderr, "generated decode: %s\nwalked decode: %s\n", a.error().display().c_str(),
                   b.error().display().c_str());
      std::abort();
    }
    return;
  }
  if (kelvarin::proto::encode_canonical(generated) != kelvarin::proto::encode_canonical(*walked)) {
    std::fprintf(stderr, "generated and walked encodings differ\n");
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  kelvarin::fuzz::check_canonical(kelvarin::v1::EffectsBatch::default_instance(), bytes);
  check_generated_as_walk(bytes);
  return 0;
}
