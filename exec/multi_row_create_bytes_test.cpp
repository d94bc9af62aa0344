// Multi-row CREATE scripts (UNWIND ... CREATE of nodes, of linked pairs, of a hub's new neighbours,
// of links between stored nodes, with REFINES and conflict_ref edges among them): the batch each
// commits, byte for byte as the log carries it, and every row of the store after each, by digest.
// The digests are the ones these scripts gave before their apply and staging were made cheaper:
// making a write faster must change neither what is replicated nor what is stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/blake3.h"
#include "exec/testutil/write_fixture.h"
#include "proto/canonical.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

// The batches reach the direct applier with one fixed creation time, so that what the apply
// stores does not follow the wall clock.
class FixedTimeApplier final : public testing::ForwardingApplier {
 public:
  using ForwardingApplier::ForwardingApplier;
  graph::apply::ApplyResult apply(v1::EffectsBatch batch) override {
    batch.set_created_at_us(1'700'000'000'000'000);
    return inner_.apply(std::move(batch));
  }
};

std::string short_digest(std::string_view bytes) {
  const auto d = common::blake3(bytes);
  std::string out;
  for (size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

// The uuid text of element `i` of kind `kind`.
std::string uuid_text(uint8_t kind, uint32_t i) {
  return fmt::format("{:02x}{:06x}-0000-4000-8000-{:012x}", kind, i, i * 7919u);
}

class MultiRowCreateBytes : public WriteFixture {
 protected:
  // The committed batches (request id left out) and the store's rows after the script.
  std::string outcome(std::string_view script, types::ValueMap params) {
    applier_->clear_batches();
    auto st = cypher::parse_script(script);
    if (!st) return "parse: " + st.error().display();
    auto plans = cypher::lower(*st);
    if (!plans) return "lower: " + plans.error().display();
    FixedTimeApplier fixed(*applier_);
    auto r = execute_write(store(), kShard, *plans, params, fmt::format("req-{}", ++scripts_),
                           fixed, nullptr, {});
    std::string out;
    for (auto batch : batches()) {
      batch.clear_created_at_us();
      batch.clear_request_id();
      out += "batch " + short_digest(proto::encode_canonical(batch)) + "\n";
    }
    if (!r) return out + "error: " + r.error().display();
    std::string rows;
    auto txn = store().begin();
    for (const auto& cf : store().column_families()) {
      auto it = txn.new_iterator(cf);
      for (it.seek_to_first(); it.valid(); it.next()) {
        rows += cf->name();
        rows += '\0';
        rows +=
            fmt::format("{}:{}|{}:{}|", it.key().size(), it.key(), it.value().size(), it.value());
      }
      EXPECT_TRUE(it.status());
    }
    return out + "store " + short_digest(rows) + "\n";
  }
};

types::Value list_of(types::ValueList items) { return types::Value(std::move(items)); }

TEST_F(MultiRowCreateBytes, BatchesAndStoredRowsStayAsTheyWere) {
  constexpr uint32_t kRows = 300;
  types::ValueList nodes, pairs, spokes, links;
  for (uint32_t i = 0; i < kRows; ++i) {
    nodes.emplace_back(types::ValueMap{{"uuid", types::Value(uuid_text(1, i))},
                                       {"name", types::Value(fmt::format("w{}", i))}});
    pairs.emplace_back(types::ValueMap{{"a", types::Value(uuid_text(2, i))},
                                       {"b", types::Value(uuid_text(3, i))},
                                       {"r", types::Value(uuid_text(4, i))},
                                       {"name", types::Value(fmt::format("p{} q", i))}});
    spokes.emplace_back(types::ValueMap{{"uuid", types::Value(uuid_text(5, i))},
                                        {"r", types::Value(uuid_text(6, i))}});
    types::ValueMap link{{"a", types::Value(uuid_text(1, i))},
                         {"b", types::Value(uuid_text(1, (i * 37 + 11) % kRows))},
                         {"r", types::Value(uuid_text(7, i))},
                         {"f", types::Value(uuid_text(10, i))}};
    if (i % 7 == 0) link["c"] = types::Value(uuid_text(8, i));
    links.emplace_back(std::move(link));
  }
  struct Case {
    const char* what;
    const char* script;
    types::ValueMap params;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"nodes",
       "UNWIND $rows AS r CREATE (n:Entity {uuid: r.uuid, name: r.name, group_id: 'g'})",
       {{"rows", list_of(nodes)}},
       "batch f0d7abfcabd970db\nstore 1f5390380f6b487d\n"},
      {"linked pairs of new nodes",
       "UNWIND $rows AS r CREATE (a:Entity {uuid: r.a, name: r.name, group_id: 'g'})-[:R {uuid: "
       "r.r, group_id: 'g', fact: r.name}]->(b:Other {uuid: r.b, name: 'b', group_id: "
       "'g'})",
       {{"rows", list_of(pairs)}},
       "batch 7516af9f2daf65b7\nstore 0622b4a504a68b67\n"},
      {"a hub's new neighbours, some ungrouped",
       "CREATE (h:Hub {uuid: $hub, name: 'hub', group_id: 'g'}) WITH h UNWIND $rows AS r CREATE "
       "(h)-[:R {uuid: r.r, group_id: 'g'}]->(n:Entity {uuid: r.uuid, group_id: 'g'})",
       {{"rows", list_of(spokes)}, {"hub", types::Value(uuid_text(9, 1))}},
       "batch 31d811e620028717\nstore cdd0a1a5eae844af\n"},
      {"links between stored nodes, REFINES and conflict_ref among them",
       "UNWIND $rows AS l MATCH (a {uuid: l.a}), (b {uuid: l.b}) CREATE (a)-[:S {uuid: l.r, "
       "group_id: 'g', conflict_ref: l.c}]->(b)",
       {{"rows", list_of(links)}},
       "batch a849cb9830fe10ed\nstore f672ebf400d2efba\n"},
      {"REFINES links between stored nodes",
       "UNWIND $rows AS l MATCH (a {uuid: l.b}), (b {uuid: l.a}) CREATE (a)-[:REFINES {uuid: l.f, "
       "group_id: 'g'}]->(b)",
       {{"rows", list_of(links)}},
       "batch 32d7dfb39907ce95\nstore 0791e07675281e37\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.script, c.params), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kelvarin::exec
