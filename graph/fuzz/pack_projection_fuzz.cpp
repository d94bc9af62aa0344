// Fuzz target (libFuzzer): pack projection of stored records and export topics on arbitrary
// bytes. The input is split at its first 0x00 byte: the part before is an export topic and the
// text it is matched against (split again at the first 0x01), the part after is decoded as a
// stored node record and, separately, as an edge record and an export filter.
// Whatever projects must carry a 16-byte local id and only portable properties in key order; the
// topic search must agree with a plain substring search of the lowered text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/pack_citation.h"
#include "graph/pack_export.h"
#include "graph/pack_record.h"
#include "graph/tree_text.h"
#include "proto/canonical.h"

namespace pe = kelvarin::graph::pack_export;
namespace v1 = kelvarin::v1;

namespace {

void check_properties(const google::protobuf::RepeatedPtrField<v1::PackProperty>& props) {
  for (int i = 0; i < props.size(); ++i) {
    if (!pe::portable_property(props[i].key())) std::abort();
    if (i > 0 && !(props[i - 1].key() < props[i].key())) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t cut = in.find('\0');
  const std::string_view words = in.substr(0, cut);
  const std::string_view record = cut == std::string_view::npos ? "" : in.substr(cut + 1);

  // Topic against text.
  const size_t mid = words.find('\x01');
  const std::string_view topic = words.substr(0, mid);
  const std::string_view text = mid == std::string_view::npos ? "" : words.substr(mid + 1);
  const pe::TopicMatcher matcher(topic);
  bool want = matcher.pattern().empty();
  if (!want && !text.empty()) {
    want = kelvarin::graph::text::to_scalars(kelvarin::graph::text::lower_full(text))
               .find(matcher.pattern()) != std::u32string::npos;
  }
  if (matcher.matches(text) != want) std::abort();

  const auto registry = kelvarin::graph::SchemaRegistry::seeded();
  const pe::ProjectionContext ctx{8};
  v1::NodeRecord node;
  if (kelvarin::proto::decode_canonical(record, &node)) {
    if (auto p = pe::project_node(node, registry, ctx)) {
      if (p->local_id().size() != 16) std::abort();
      check_properties(p->properties());
    }
    if (auto c = pe::project_citation(node, "0123456789abcdef")) {
      if (c->source_digest().size() != 32) std::abort();
      if (c->start_line() > c->end_line()) std::abort();
    }
    if (auto e = pe::project_evidence(node, "0123456789abcdef")) {
      if (e->content().empty() || e->digest().size() != 32) std::abort();
    }
    (void)pe::filters_match(node.attributes(), pe::PackSelection{});
  }
  v1::EdgeRecord edge;
  if (kelvarin::proto::decode_canonical(record, &edge)) {
    pe::LocalIds ids;
    for (const std::string* end : {&edge.src(), &edge.dst()}) {
      if (end->size() == 16) {
        kelvarin::types::Uuid16::Bytes b;
        std::copy_n(reinterpret_cast<const uint8_t*>(end->data()), 16, b.begin());
        ids.emplace(kelvarin::types::Uuid16(b), *end);
      }
    }
    if (auto p = pe::project_edge(edge, registry, ids, {}, ctx)) {
      if (p->local_id().size() != 16 || p->citation_ids_size() != 0) std::abort();
      check_properties(p->properties());
    }
  }
  v1::PackExportFilter filter;
  if (kelvarin::proto::decode_canonical(record, &filter)) {
    for (const auto& v : filter.values()) (void)pe::validate_pack_value(v, 1, 8);
  }
  return 0;
}
