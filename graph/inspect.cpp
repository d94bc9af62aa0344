#include "graph/inspect.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "common/coding.h"
#include "graph/stored_records.h"
#include "graph/counters.h"
#include "graph/read.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/column_families.h"
#include "storage/keys.h"

namespace kelvarin::graph::inspect {

namespace keys = storage::keys;
using storage::Cf;

namespace {

constexpr std::array<Cf, 26> kCountedFamilies = {
    Cf::g_node,           Cf::g_edge,         Cf::g_out,      Cf::g_in,
    Cf::x_label,          Cf::x_range,        Cf::v_vec,      Cf::v_log,
    Cf::v_hnsw,           Cf::t_post,         Cf::t_stat,     Cf::d_docid,
    Cf::enrichment,       Cf::session_buffer, Cf::challenges, Cf::stats,
    Cf::ref_index,        Cf::dream_jobs,     Cf::coherence,  Cf::p_trans,
    Cf::context_manifest, Cf::p_trans_m,      Cf::p_coact,    Cf::fusion_w,
    Cf::trig_subs,        Cf::ord_tree,
};

constexpr std::array<std::string_view, 5> kFieldNames = {"episode_content", "node_name_and_summary",
                                                         "community_name", "edge_name_and_fact",
                                                         "review_content"};

std::string name_of(Cf cf) {
  return std::string(storage::kDataFamilies[storage::cf_index(cf)].name);
}

// Calls `row` for every row of the family under the prefix; a storage fault of the iterator, or
// the first failure `row` returns, ends the scan with that error. The iterator is bounded to the
// prefix, so rows of other shards are never read.
template <typename F>
GraphStatus scan(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view prefix,
                 F&& row) {
  auto it = read::prefix_iterator(txn, cf, prefix);
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    if (auto s = row(it.key(), it.value()); !s) return s;
  }
  if (auto s = it.status(); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

GraphResult<uint64_t> count_in(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                               std::string_view prefix) {
  uint64_t n = 0;
  auto s = scan(txn, cf, prefix, [&](std::string_view, std::string_view) -> GraphStatus {
    ++n;
    return {};
  });
  if (!s) return graph_fail(std::move(s.error()));
  return n;
}

template <typename M>
GraphResult<M> decode(std::string_view bytes) {
  M m;
  if (auto r = proto::decode_canonical(bytes, &m); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return m;
}

// Counts the rows whose record, read by `decode_row(key, value)`, `matches`; with `collect`, keeps
// the 16-byte uuids of the counted records too.
template <typename Decode, typename Match, typename Uuid>
GraphResult<uint64_t> count_records(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf,
                                    std::string_view prefix, Decode&& decode_row, Match&& matches,
                                    Uuid&& uuid_of, std::unordered_set<std::string>* collect) {
  uint64_t n = 0;
  auto s = scan(txn, cf, prefix, [&](std::string_view k, std::string_view v) -> GraphStatus {
    auto m = decode_row(k, v);
    if (!m) return graph_fail(std::move(m.error()));
    if (!matches(*m)) return {};
    ++n;
    if (collect != nullptr && uuid_of(*m).size() == Uuid16::kSize) {
      collect->emplace(uuid_of(*m));
    }
    return {};
  });
  if (!s) return graph_fail(std::move(s.error()));
  return n;
}

// Decoders of rows for `count_records`: the plain message, and the stored node and edge records
// checked as the wipes check them (key, size, identifier widths, uuid against the key), so that a
// preview refuses the rows its wipe would refuse.
template <typename M>
auto plain_decoder() {
  return [](std::string_view, std::string_view v) { return decode<M>(v); };
}
auto stored_node_decoder(uint32_t shard) {
  return [shard](std::string_view k, std::string_view v) {
    return apply::decode_stored_node_at(k, v, shard);
  };
}
auto stored_edge_decoder(uint32_t shard) {
  return [shard](std::string_view k, std::string_view v) {
    return apply::decode_stored_edge_at(k, v, shard);
  };
}

// v_vec rows of the shard whose element (key bytes 5 to 20) is one of `elements`, or every row
// when `elements` is null. With `strict_keys`, as the vector wipe reads the family, a key that is
// not 21 bytes is Malformed "v_vec key length"; otherwise such a row is passed over.
GraphResult<uint64_t> count_vectors_of(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard,
                                       const std::unordered_set<std::string>* elements,
                                       bool strict_keys) {
  uint64_t n = 0;
  auto s = scan(txn, store.cf(Cf::v_vec), keys::shard_prefix(shard),
                [&](std::string_view k, std::string_view) -> GraphStatus {
                  if (k.size() != 21) {
                    if (strict_keys) return graph_fail(GraphError::malformed("v_vec key length"));
                    return {};
                  }
                  if (elements == nullptr || elements->contains(std::string(k.substr(5, 16)))) ++n;
                  return {};
                });
  if (!s) return graph_fail(std::move(s.error()));
  return n;
}

// The group's nodes and edges (every one without a group), with their uuids collected. With
// `at_nodes` (the collected nodes of a group wipe), an edge of another group counts too when one
// of its endpoints is such a node: the wipe deletes the group's nodes with every edge at them.
// Every node and edge is read through the stored-record checks, as the wipe and the Pack check
// before it read them, so a row that would stop the wipe stops the preview.
GraphResult<std::pair<uint64_t, uint64_t>> group_elements(
    tulmdb::Txn& txn, const storage::Store& store, uint32_t shard, std::string_view group,
    std::unordered_set<std::string>* nodes, std::unordered_set<std::string>* edges,
    const std::unordered_set<std::string>* at_nodes = nullptr) {
  const std::string prefix = keys::shard_prefix(shard);
  auto node_count = count_records(
      txn, store.cf(Cf::g_node), prefix, stored_node_decoder(shard),
      [&](const v1::NodeRecord& r) { return group.empty() || r.group_id() == group; },
      [](const v1::NodeRecord& r) -> const std::string& { return r.uuid(); }, nodes);
  if (!node_count) return graph_fail(std::move(node_count.error()));
  auto edge_count = count_records(
      txn, store.cf(Cf::g_edge), prefix, stored_edge_decoder(shard),
      [&](const v1::EdgeRecord& r) {
        if (group.empty() || r.group_id() == group) return true;
        return at_nodes != nullptr && (at_nodes->contains(r.src()) || at_nodes->contains(r.dst()));
      },
      [](const v1::EdgeRecord& r) -> const std::string& { return r.edge_uuid(); }, edges);
  if (!edge_count) return graph_fail(std::move(edge_count.error()));
  return std::pair{*node_count, *edge_count};
}

// Dream jobs (20-byte keys) whose scope names a target, that group's when one is given.
GraphResult<uint64_t> count_scoped_jobs(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, std::string_view group) {
  uint64_t n = 0;
  auto s = scan(txn, store.cf(Cf::dream_jobs), keys::dream_jobs_prefix(shard),
                [&](std::string_view k, std::string_view v) -> GraphStatus {
                  if (k.size() != 20) return {};
                  auto job = decode<v1::DreamJob>(v);
                  if (!job) return graph_fail(std::move(job.error()));
                  const auto& scope = job->scope();
                  const bool counts = group.empty()
                                          ? scope.target_case() != v1::DreamScope::TARGET_NOT_SET
                                          : scope.target_case() == v1::DreamScope::kGroupId &&
                                                scope.group_id() == group;
                  if (counts) ++n;
                  return {};
                });
  if (!s) return graph_fail(std::move(s.error()));
  return n;
}

GraphResult<uint64_t> count_checkpoints(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, std::string_view group) {
  if (group.empty()) return count_in(txn, store.cf(Cf::enrichment), keys::enrichment_prefix(shard));
  uint64_t n = 0;
  // The whole checkpoint is decoded, as the wipe decodes it: a row whose header alone reads
  // would be counted here and then fail the wipe the preview announced.
  auto s = scan(txn, store.cf(Cf::enrichment), keys::enrichment_prefix(shard),
                [&](std::string_view, std::string_view v) -> GraphStatus {
                  auto checkpoint = decode<v1::EnrichCheckpoint>(v);
                  if (!checkpoint) return graph_fail(std::move(checkpoint.error()));
                  if (checkpoint->group_id() == group) ++n;
                  return {};
                });
  if (!s) return graph_fail(std::move(s.error()));
  return n;
}

GraphResult<uint64_t> count_group_subscriptions(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, std::string_view group) {
  if (group.empty()) return count_in(txn, store.cf(Cf::trig_subs), keys::trig_subs_prefix(shard));
  return count_records(
      txn, store.cf(Cf::trig_subs), keys::trig_subs_prefix(shard), plain_decoder<v1::TriggerSub>(),
      [&](const v1::TriggerSub& t) { return t.group_id() == group; },
      [](const v1::TriggerSub& t) -> const std::string& { return t.sub_uuid(); }, nullptr);
}

// A varint value; bytes after it are ignored.
GraphResult<uint64_t> varint_of(std::string_view bytes, const char* what) {
  auto v = storage::values::read_varint(bytes);
  if (!v) return graph_fail(GraphError::malformed(what));
  return v->value;
}

// The postings of one (field, term) pair, each with its document length and doc id.
GraphResult<std::optional<PostingListRow>> postings_of(const storage::Store& store, uint32_t shard,
                                                       uint8_t field, const std::string& term) {
  PostingListRow row{term, field, std::string(kFieldNames[field]), 0, 0, 0, {}};
  auto txn = store.begin();
  auto df = read::get_optional(txn, store.cf(Cf::t_stat), keys::stat_df_key(shard, field, term));
  if (!df) return graph_fail(std::move(df.error()));
  if (*df) {
    auto n = varint_of(**df, "t_stat df varint");
    if (!n) return graph_fail(std::move(n.error()));
    row.doc_frequency = *n;
  }
  auto corpus = read::get_optional(txn, store.cf(Cf::t_stat), keys::stat_corpus_key(shard, field));
  if (!corpus) return graph_fail(std::move(corpus.error()));
  if (*corpus) {
    auto c = storage::values::decode_corpus(**corpus);
    if (!c) return graph_fail(GraphError::malformed("t_stat corpus"));
    row.corpus_doc_count = c->doc_count;
    row.corpus_total_len = c->total_len;
  }
  std::vector<std::pair<Uuid16, uint32_t>> found;
  const std::string prefix = keys::post_prefix(shard, field, term);
  auto s =
      scan(txn, store.cf(Cf::t_post), prefix,
           [&](std::string_view k, std::string_view v) -> GraphStatus {
             // The postings the index reads: a key of another length under the term's prefix is
             // none of them.
             if (k.size() != prefix.size() + Uuid16::kSize) return {};
             auto tf = varint_of(v, "t_post term-freq varint");
             if (!tf) return graph_fail(std::move(tf.error()));
             Uuid16::Bytes b;
             std::copy_n(reinterpret_cast<const uint8_t*>(k.data()) + prefix.size(), 16, b.begin());
             found.emplace_back(Uuid16(b), static_cast<uint32_t>(*tf));
             return {};
           });
  if (!s) return graph_fail(std::move(s.error()));
  for (const auto& [uuid, tf] : found) {
    Posting p{uuid, tf, 0, 0, false};
    auto ptxn = store.begin();
    auto len =
        read::get_optional(ptxn, store.cf(Cf::t_stat), keys::stat_doclen_key(shard, field, uuid));
    if (!len) return graph_fail(std::move(len.error()));
    if (*len) {
      auto n = varint_of(**len, "t_stat doclen varint");
      if (!n) return graph_fail(std::move(n.error()));
      p.doc_len = static_cast<uint32_t>(*n);
    }
    auto docid = read::get_optional(ptxn, store.cf(Cf::d_docid), keys::docid_key(shard, uuid));
    if (!docid) return graph_fail(std::move(docid.error()));
    if (*docid) {
      if ((*docid)->size() != 4)
        return graph_fail(GraphError::malformed("docid value is not 4 bytes"));
      p.docid = common::get_be32(**docid);
      p.has_docid = true;
    }
    row.postings.push_back(p);
  }
  if (row.doc_frequency == 0 && row.postings.empty()) return std::optional<PostingListRow>();
  return std::optional<PostingListRow>(std::move(row));
}

}  // namespace

GraphResult<uint64_t> count_prefix(const storage::Store& store, size_t cf_index,
                                   std::string_view prefix) {
  auto txn = store.begin();
  return count_in(txn, store.column_families()[cf_index], prefix);
}

GraphResult<CountMap> count_all_cf_rows(const storage::Store& store, uint32_t shard) {
  CountMap out;
  const std::string prefix = keys::shard_prefix(shard);
  for (Cf cf : kCountedFamilies) {
    auto n = count_prefix(store, storage::cf_index(cf), prefix);
    if (!n) return graph_fail(std::move(n.error()));
    out[name_of(cf)] = *n;
  }
  return out;
}

GraphResult<uint64_t> count_group_edges(const storage::Store& store, uint32_t shard,
                                        std::string_view group_id) {
  auto txn = store.begin();
  return count_records(
      txn, store.cf(Cf::g_edge), keys::shard_prefix(shard), plain_decoder<v1::EdgeRecord>(),
      [&](const v1::EdgeRecord& r) { return r.group_id() == group_id; },
      [](const v1::EdgeRecord& r) -> const std::string& { return r.edge_uuid(); }, nullptr);
}

GraphResult<uint64_t> count_subscriptions(const storage::Store& store, uint32_t shard) {
  return count_prefix(store, storage::cf_index(Cf::trig_subs), keys::trig_subs_prefix(shard));
}

GraphResult<CountMap> list_group_element_counts(const storage::Store& store, uint32_t shard) {
  CountMap out;
  auto txn = store.begin();
  auto s = scan(txn, store.cf(Cf::g_node), keys::node_prefix(shard),
                [&](std::string_view, std::string_view v) -> GraphStatus {
                  auto node = decode<v1::NodeRecord>(v);
                  if (!node) return graph_fail(std::move(node.error()));
                  if (!node->group_id().empty()) ++out[node->group_id()];
                  return {};
                });
  if (!s) return graph_fail(std::move(s.error()));
  return out;
}

GraphResult<std::vector<HotElement>> top_access(const storage::Store& store, uint32_t shard,
                                                size_t limit) {
  std::vector<HotElement> out;
  auto txn = store.begin();
  auto s = scan(txn, store.cf(Cf::stats), keys::stats_prefix(shard),
                [&](std::string_view k, std::string_view v) -> GraphStatus {
                  auto uuid = keys::stats_uuid_from_key(k);
                  if (!uuid) return {};
                  auto stats = decode<v1::Stats>(v);
                  if (!stats) return graph_fail(std::move(stats.error()));
                  if (stats->access_count() == 0) return {};
                  out.push_back({*uuid, stats->access_count(), stats->last_access_ms()});
                  return {};
                });
  if (!s) return graph_fail(std::move(s.error()));
  std::sort(out.begin(), out.end(), [](const HotElement& a, const HotElement& b) {
    if (a.access_count != b.access_count) return a.access_count > b.access_count;
    if (a.last_access_ms != b.last_access_ms) return a.last_access_ms > b.last_access_ms;
    return a.uuid.bytes() < b.uuid.bytes();
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

GraphResult<PostingsInspection> inspect_postings(const storage::Store& store, uint32_t shard,
                                                 std::string_view text, std::string_view field_name,
                                                 const Tokenize& tokenize) {
  std::vector<uint8_t> fields;
  for (uint8_t f = 0; f < kFieldNames.size(); ++f) {
    if (field_name.empty() || field_name == kFieldNames[f]) fields.push_back(f);
  }
  if (fields.empty()) return graph_fail(GraphError::malformed("unknown fulltext field name"));
  PostingsInspection out;
  out.text = std::string(text);
  for (auto& term : tokenize(text)) {
    if (std::find(out.terms.begin(), out.terms.end(), term) == out.terms.end()) {
      out.terms.push_back(std::move(term));
    }
  }
  for (const auto& term : out.terms) {
    for (uint8_t f : fields) {
      auto row = postings_of(store, shard, f, term);
      if (!row) return graph_fail(std::move(row.error()));
      if (*row) out.rows.push_back(std::move(**row));
    }
  }
  return out;
}

GraphResult<CountMap> wipe_data_counts(const storage::Store& store, uint32_t shard,
                                       uint32_t category, std::string_view group_id) {
  CountMap out;
  const std::string prefix = keys::shard_prefix(shard);
  auto put = [&](Cf cf, GraphResult<uint64_t> n) -> GraphStatus {
    if (!n) return graph_fail(std::move(n.error()));
    out[name_of(cf)] = *n;
    return {};
  };
  GraphStatus s;
  switch (category) {
    case kWipeUnspecified:
      return out;
    case kWipeGraph:
      return wipe_group_counts(store, shard, group_id);
    case kWipeEnrichment: {
      auto txn = store.begin();
      s = put(Cf::enrichment, count_checkpoints(txn, store, shard, group_id));
      break;
    }
    case kWipeDreams: {
      if (group_id.empty()) {
        s = put(Cf::dream_jobs, count_prefix(store, storage::cf_index(Cf::dream_jobs),
                                             keys::dream_jobs_prefix(shard)));
        break;
      }
      auto txn = store.begin();
      auto jobs = count_scoped_jobs(txn, store, shard, group_id);
      if (!jobs) return graph_fail(std::move(jobs.error()));
      auto ctxn = store.begin();
      auto coeffs = read::get_optional(ctxn, store.cf(Cf::dream_jobs),
                                       keys::dream_coeffs_key(shard, group_hash16(group_id)));
      if (!coeffs) return graph_fail(std::move(coeffs.error()));
      out[name_of(Cf::dream_jobs)] = *jobs + (*coeffs ? 1 : 0);
      break;
    }
    case kWipeVectors: {
      // The wipe's Pack check reads every node and edge first, and the wipe then refuses a
      // vector key of the wrong length: the preview reads them alike.
      std::unordered_set<std::string> elements;
      const bool one_group = !group_id.empty();
      auto txn = store.begin();
      auto counted = group_elements(txn, store, shard, group_id, one_group ? &elements : nullptr,
                                    one_group ? &elements : nullptr);
      if (!counted) return graph_fail(std::move(counted.error()));
      auto vtxn = store.begin();
      s = put(Cf::v_vec,
              count_vectors_of(vtxn, store, shard, one_group ? &elements : nullptr, true));
      break;
    }
    case kWipePostings:
      s = put(Cf::t_post, count_prefix(store, storage::cf_index(Cf::t_post), prefix));
      if (s) s = put(Cf::t_stat, count_prefix(store, storage::cf_index(Cf::t_stat), prefix));
      break;
    default:
      // A category this build does not know: its wipe touches nothing, so nothing is counted.
      return out;
  }
  if (!s) return graph_fail(std::move(s.error()));
  return out;
}

GraphResult<CountMap> wipe_group_counts(const storage::Store& store, uint32_t shard,
                                        std::string_view group_id) {
  CountMap out;
  auto txn = store.begin();
  // The edges at the group's nodes are found by their endpoints among the node uuids; the
  // vectors of the counted nodes and edges are then counted together.
  std::unordered_set<std::string> elements;
  std::unordered_set<std::string> edge_uuids;
  const bool one_group = !group_id.empty();
  auto counted = group_elements(txn, store, shard, group_id, one_group ? &elements : nullptr,
                                one_group ? &edge_uuids : nullptr,
                                one_group ? &elements : nullptr);
  if (!counted) return graph_fail(std::move(counted.error()));
  elements.merge(edge_uuids);
  out[name_of(Cf::g_node)] = counted->first;
  out[name_of(Cf::g_edge)] = counted->second;
  auto vectors = group_id.empty() ? count_in(txn, store.cf(Cf::v_vec), keys::shard_prefix(shard))
                                  : count_vectors_of(txn, store, shard, &elements, false);
  if (!vectors) return graph_fail(std::move(vectors.error()));
  out[name_of(Cf::v_vec)] = *vectors;
  auto checkpoints = count_checkpoints(txn, store, shard, group_id);
  if (!checkpoints) return graph_fail(std::move(checkpoints.error()));
  out[name_of(Cf::enrichment)] = *checkpoints;
  auto subs = count_group_subscriptions(txn, store, shard, group_id);
  if (!subs) return graph_fail(std::move(subs.error()));
  out[name_of(Cf::trig_subs)] = *subs;
  auto jobs = count_scoped_jobs(txn, store, shard, group_id);
  if (!jobs) return graph_fail(std::move(jobs.error()));
  out[name_of(Cf::dream_jobs)] = *jobs;
  return out;
}

}  // namespace kelvarin::graph::inspect
