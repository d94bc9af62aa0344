// The node record walk on stored records: every record decodes as the strict decoder decodes it
// (the same record or the same error), narrowed decodes succeed exactly when the whole one does,
// and a view holds, part for part, what the walk's record holds. The first byte picks the
// attribute keys a narrowed decode and a view ask for.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "graph/node_decode.h"
#include "proto/canonical.h"

namespace {

using namespace kelvarin;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "node decode: %s\n", what);
  std::abort();
}

std::string answer(std::string_view bytes, const graph::NodeFields& fields) {
  auto r = graph::decode_node_record(bytes, fields);
  if (!r) return "error: " + r.error().display();
  return proto::encode_canonical(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  static const char* const kKeys[] = {"a", "k", "score", "a1", ""};
  graph::NodeFields narrow = graph::NodeFields::only_fixed();
  for (size_t i = 0; i < 5; ++i) {
    if ((data[0] >> i) & 1) narrow.attributes.emplace_back(kKeys[i]);
  }
  narrow.name = (data[0] & 0x20) != 0;
  narrow.group_id = (data[0] & 0x40) != 0;
  narrow.summary = (data[0] & 0x80) != 0;

  v1::NodeRecord strict;
  auto s = proto::decode_canonical(bytes, &strict);
  const std::string want = s ? proto::encode_canonical(strict) : "error: " + s.error().display();
  if (answer(bytes, graph::NodeFields::everything()) != want) fail("record differs from strict");
  if (answer(bytes, narrow).starts_with("error: ") != !s) fail("narrowed decode differs");

  v1::NodeRecord walked;
  const bool direct =
      graph::decode_node_record_direct(bytes, graph::NodeFields::everything(), &walked);
  if (direct && proto::encode_canonical(walked) != want) fail("walk differs from strict");
  graph::NodeView view;
  if (graph::view_node_record(bytes, narrow, &view) != direct) fail("view and walk disagree");
  if (!direct) return 0;
  if (view.uuid != walked.uuid() || view.name != walked.name() ||
      view.group_id != walked.group_id() || view.acl_tag != walked.acl_tag() ||
      view.summary != walked.summary() || view.created_at_us != walked.created_at_us() ||
      view.labels != std::vector<uint32_t>(walked.labels().begin(), walked.labels().end())) {
    fail("view differs from the record");
  }
  if (view.attributes.size() != narrow.attributes.size()) fail("view slots");
  for (size_t k = 0; k < narrow.attributes.size(); ++k) {
    auto it = walked.attributes().find(narrow.attributes[k]);
    if (view.attributes[k].has_value() != (it != walked.attributes().end())) fail("view slot");
    if (!view.attributes[k]) continue;
    v1::PValue value;
    if (!graph::decode_viewed_value(*view.attributes[k], &value) ||
        proto::encode_canonical(value) != proto::encode_canonical(it->second)) {
      fail("view slot value");
    }
  }
  return 0;
}
