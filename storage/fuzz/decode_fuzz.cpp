// Fuzz target (libFuzzer): every key and value parser of the data store on arbitrary bytes. A
// parser that accepts its input must give fields that rebuild exactly the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/keys.h"

namespace {

using namespace kelvarin::storage;

// Aborting turns a broken rule into a crash that libFuzzer reports with its input, and it works in
// builds where assert is disabled.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

// Each parser gets the whole input, not a slice, so one run tests a single buffer against all
// layouts. Returning normally means the input passed, whether or not a parser accepted it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto k = keys::parse_out_key(in)) {
    check(keys::out_in_keys(k->shard, k->first, k->etype, k->second, k->edge).out == in);
  }
  // An in-key names the destination first.
  if (auto k = keys::parse_in_key(in)) {
    // Here first is the destination and second the source, so they are swapped back to fit the
    // argument order of out_in_keys.
    check(keys::out_in_keys(k->shard, k->second, k->etype, k->first, k->edge).in == in);
  }
  if (auto k = keys::parse_pack_record_key(in)) {
    check(keys::pack_record_key(k->shard, k->scope, k->kind, k->element) == in);
  }
  if (auto k = keys::parse_pack_artifact_chunk_key(in)) {
    check(keys::pack_artifact_chunk_key(k->shard, k->scope, k->ordinal) == in);
  }
  if (auto k = keys::parse_edge_history_key(in))
    check(keys::edge_history_key(k->shard, k->edge) == in);
  if (auto k = keys::parse_endpoint_incidence_key(in)) {
    check(keys::endpoint_incidence_key(k->shard, k->endpoint, k->direction, k->edge) == in);
  }
  // This key has the same 38-byte shape as the previous one; the tag at offset 4, 0x04 here and
  // 0x01 there, keeps one input from passing both.
  if (auto k = keys::parse_edge_endpoint_incidence_key(in)) {
    check(keys::edge_endpoint_incidence_key(k->shard, k->edge, k->direction, k->endpoint) == in);
  }
  if (auto k = keys::parse_derived_incidence_key(in)) {
    check(keys::derived_incidence_key(k->shard, k->edge, k->direction, k->source, k->etype,
                                      k->destination) == in);
  }
  if (auto v = keys::parse_edge_incidence_value(in)) {
    check(keys::edge_incidence_value(v->side_mask, v->source, v->etype, v->destination) == in);
  }
  if (auto v = keys::parse_edge_history_value(in)) {
    check(keys::edge_history_value(v->state, v->side_mask, v->source, v->etype, v->destination) ==
          in);
  }
  // Any 72 bytes are accepted, so this comparison tests the field offsets.
  if (auto v = keys::parse_endpoint_incidence_summary_value(in)) {
    check(keys::endpoint_incidence_summary_value(*v) == in);
  }
  (void)keys::docid_uuid_from_key(in);
  (void)keys::stats_uuid_from_key(in);
  (void)keys::trig_sub_uuid_from_key(in);
  (void)keys::ord_tree_child_from_key(in);
  (void)keys::ord_tree_parent_child_from_key(in);
  (void)keys::p_trans_from_to_from_key(in);
  (void)keys::pcoact_pair_from_key(in);
  (void)keys::session_seq_from_key(in);
  (void)keys::enrich_pending_parts(in);
  // Readers accept overlong forms, so check the value, not the bytes.
  if (auto v = values::read_varint(in)) {
    // A 64-bit value in groups of seven bits needs at most ten bytes.
    check(v->len >= 1 && v->len <= 10);
    auto again = values::read_varint(values::encode_varint(v->value));
    check(again && again->value == v->value);
  }
  // Values are compared because decode_corpus also ignores bytes after its second number.
  if (auto c = values::decode_corpus(in)) {
    check(values::decode_corpus(values::encode_corpus(c->doc_count, c->total_len)) == c);
  }
  return 0;
}
