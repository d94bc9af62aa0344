// The staged bytes an overlay keeps as its states change are the bytes of the batch it gives;
// what a chunk's plain DELETE leaves of the script's pending relationships.
#include "exec/overlay.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "graph/stored_records.h"

namespace kelvarin::exec {
namespace {

// Stages changes on an `Overlay` and checks what it reports against the effects it finally yields.
// The small builders below make records and vectors whose uuids differ only in the last byte, so
// node 1 and relationship 9 can be named by number across overlays. The size tests read the
// running counts first, then consume the overlay and measure every effect afresh, which shows up a
// count that drifted on the way. The chunk tests build a second overlay, read its base through a
// fake snapshot, and only then absorb the chunk or check its deletes, since both steps need that
// base.
types::Uuid16 U(uint8_t n) {
  std::array<uint8_t, types::Uuid16::kSize> b{};
  b[15] = n;
  return types::Uuid16(b);
}

std::string UB(uint8_t n) {
  const auto u = U(n);
  return {reinterpret_cast<const char*>(u.bytes().data()), types::Uuid16::kSize};
}

v1::NodeRecord node(uint8_t n, size_t name_bytes) {
  v1::NodeRecord r;
  r.set_uuid(UB(n));
  r.set_name(std::string(name_bytes, 'n'));
  return r;
}

v1::EdgeRecord edge(uint8_t n, uint8_t src, uint8_t dst) {
  v1::EdgeRecord r;
  r.set_edge_uuid(UB(n));
  r.set_src(UB(src));
  r.set_dst(UB(dst));
  // At 300 bytes the name needs a two-byte length prefix, so setting it to "x" in place later
  // changes the prefix size as well as the text.
  r.set_name(std::string(300, 'e'));
  return r;
}

v1::SetVector vec(uint8_t n, uint32_t kind) {
  v1::SetVector v;
  v.set_vkind(kind);
  v.set_uuid(UB(n));
  // Each float takes four bytes whatever its value, so the values come to 256 bytes, the leading 0
  // included.
  for (int i = 0; i < 64; ++i) v.add_values(static_cast<float>(i));
  return v;
}

// What the batch of `effects` takes by the overlay's count.
uint64_t batch_bytes(const std::vector<v1::Effect>& effects) {
  uint64_t bytes = 0;
  for (const auto& e : effects) {
    // Every effect costs the frame, whatever it holds. Deletions and removals of stored vectors
    // match none of the branches below, so the frame is all they add, as in `staged_bytes`.
    bytes += Overlay::kEffectFrameBytes;
    if (e.has_put_node()) bytes += e.put_node().ByteSizeLong();
    if (e.has_put_edge()) bytes += e.put_edge().ByteSizeLong();
    if (e.has_set_vector()) bytes += e.set_vector().ByteSizeLong();
  }
  return bytes;
}

// The records of `effects` whose encoded size is past the record bound.
size_t records_past_bound(const std::vector<v1::Effect>& effects) {
  size_t n = 0;
  for (const auto& e : effects) {
    // The bound itself is allowed: a record of exactly `kMaxRecordBytes` is not counted, one byte
    // more is.
    if (e.has_put_node() && e.put_node().ByteSizeLong() > graph::apply::kMaxRecordBytes) ++n;
    if (e.has_put_edge() && e.put_edge().ByteSizeLong() > graph::apply::kMaxRecordBytes) ++n;
  }
  return n;
}

// The bytes and the records past the record bound an overlay counts are those of the batch it
// gives.
TEST(OverlayStagedBytes, MatchTheBatchItGives) {
  struct Case {
    const char* name;
    // Runs on a fresh overlay for each case and leaves it in the state to be measured; only the
    // final state is compared, so the steps before it matter through what they leave in the
    // counts.
    std::function<void(Overlay&)> stage;
  };
  const std::vector<Case> cases = {
      {"empty", [](Overlay&) {}},
      {"puts",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 100));
         o.put_edge(U(9), edge(9, 1, 2));
       }},
      {"a record put again counts once, at its latest size",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 5'000));
         o.put_node(U(1), node(1, 10));
         // The sizes shrink and then grow, so the count must give back the previous put each time:
         // only the record with the 700-byte name remains.
         o.put_node(U(1), node(1, 700));
       }},
      {"deleted, then put again over the deletion",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 900));
         o.delete_node(U(1), true);
         o.put_edge(U(9), edge(9, 1, 2));
         o.delete_edge(U(9));
         // The put takes the place of the deletion but leaves the removal of the node's stored
         // vectors to be done, so the batch holds effects beyond the node put and the
         // relationship's deletion, and the overlay has to count their frames.
         o.put_node(U(1), node(1, 40));
       }},
      {"records past the record bound, one of them put again under it",
       [](Overlay& o) {
         o.put_node(U(1), node(1, graph::apply::kMaxRecordBytes + 1));
         o.put_node(U(2), node(2, graph::apply::kMaxRecordBytes + 1));
         o.put_node(U(2), node(2, 10));
         auto long_edge = edge(9, 1, 2);
         // The fact alone only reaches the bound; the uuids and the 300-byte name carry the record
         // past it. With node 1 that makes two records past the bound, as node 2 was put again
         // under it.
         long_edge.set_fact(std::string(graph::apply::kMaxRecordBytes, 'f'));
         o.put_edge(U(9), std::move(long_edge));
       }},
      {"a record past the bound deleted",
       [](Overlay& o) {
         o.put_node(U(1), node(1, graph::apply::kMaxRecordBytes + 1));
         o.delete_node(U(1), false);
       }},
      {"labels added in place, across the varint lengths of ids and of the list's length",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         // Ids up to 127 take one byte and the rest two. After id 127 the list is 127 bytes long
         // with a one-byte length; id 128 makes it 129 bytes, and the length itself then needs a
         // second byte.
         for (uint32_t id = 1; id < 300; ++id) o.add_staged_label(U(1), id);
         // Label 7 is already held, so nothing may be added to the record or the count. The two
         // ids after it take three bytes each.
         o.add_staged_label(U(1), 7);
         o.add_staged_label(U(1), 20'000);
         o.add_staged_label(U(1), 65'535);
         auto held = node(2, 10);
         // The record holds label 5 twice, so its ids take 1 + 1 + 2 = 4 bytes although the set of
         // them has two members. Sizing the list from the set would come out a byte short.
         for (uint32_t id : {5u, 5u, 900u}) held.add_labels(id);
         o.put_node(U(2), std::move(held));
         o.add_staged_label(U(2), 5);
         o.add_staged_label(U(2), 6);
       }},
      {"attributes and fields changed in place",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         auto set = [&](const char* key, v1::PValue v) {
           // Naming the key lets the overlay recount that one attribute alone, so the callback
           // must touch no other. A failed assertion here leaves only the `set` lambda; the later
           // steps and the comparison still run.
           ASSERT_TRUE(o.change_staged_node(U(1), key, [&](v1::NodeRecord& r) -> ExecResult<void> {
             (*r.mutable_attributes())[key] = v;
             return {};
           }));
         };
         v1::PValue text;
         text.set_string_value(std::string(200, 't'));
         set("a", text);
         // Setting the same key again replaces its entry, so the 200-byte text must leave the
         // count when the short one enters.
         text.set_string_value("short");
         set("a", text);
         v1::PValue list;
         for (int i = 0; i < 50; ++i) list.mutable_list_value()->add_items()->set_int_value(i);
         set("b", list);
         v1::PValue null;
         null.set_null_value(true);
         set("b", null);
         set("", v1::PValue());
         for (int64_t t : {int64_t{0}, int64_t{-1}, int64_t{1} << 40}) {
           ASSERT_TRUE(o.change_staged_node(U(1), std::nullopt, [&](v1::NodeRecord& r) {
             r.set_created_at_us(t);
             // The name is 100, then 355, then 100 bytes long (the low byte of -1 is 255), so its
             // length prefix grows to two bytes and shrinks back.
             r.set_name(std::string(static_cast<size_t>(t & 0xFF) + 100, 'n'));
             r.set_summary(t == 0 ? "" : "s");
             return ExecResult<void>();
           }));
         }
       }},
      {"a relationship changed in place",
       [](Overlay& o) {
         auto e = edge(9, 1, 2);
         // In-place changes may not touch episodes, but their bytes still belong to the record and
         // must stay in the count through each change.
         e.add_episodes(std::string(40, 'p'));
         o.put_edge(U(9), std::move(e));
         for (int i = 0; i < 3; ++i) {
           ASSERT_TRUE(o.change_staged_edge(U(9), "k", [&](v1::EdgeRecord& r) {
             // The fact is 0, 60 and then 120 bytes long, so it goes from empty to present while
             // the attribute `k` is added once and then overwritten.
             r.set_fact(std::string(60 * i, 'f'));
             r.set_t_valid_us(i);
             r.set_dst_shard(static_cast<uint32_t>(i));
             (*r.mutable_attributes())["k"].set_int_value(i);
             return ExecResult<void>();
           }));
         }
       }},
      {"past the record bound in place, and back under it",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         o.put_node(U(2), node(2, 10));
         auto grow = [&](uint8_t n, size_t bytes) {
           ASSERT_TRUE(o.change_staged_node(U(n), std::nullopt, [&](v1::NodeRecord& r) {
             r.set_summary(std::string(bytes, 's'));
             return ExecResult<void>();
           }));
         };
         grow(1, graph::apply::kMaxRecordBytes);
         grow(2, graph::apply::kMaxRecordBytes);
         // Node 1 comes back under the bound while node 2 stays past it. With the relationship
         // grown below, the case ends with two records past the bound.
         grow(1, 5);
         o.put_edge(U(9), edge(9, 1, 2));
         ASSERT_TRUE(o.change_staged_edge(U(9), "big", [](v1::EdgeRecord& r) {
           (*r.mutable_attributes())["big"].set_string_value(
               std::string(graph::apply::kMaxRecordBytes, 'b'));
           return ExecResult<void>();
         }));
       }},
      {"changed in place, then put whole, deleted and put again, and changed in place again",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         o.add_staged_label(U(1), 3);
         o.put_node(U(1), node(1, 700));
         // The whole put left a record without labels, so label 3 is new again. Label ids
         // remembered from before the put would make this call skip it. The same holds for label 4
         // after the deletion and the new put.
         o.add_staged_label(U(1), 3);
         o.add_staged_label(U(1), 4);
         o.delete_node(U(1), true);
         o.put_node(U(1), node(1, 20));
         o.add_staged_label(U(1), 4);
         o.put_edge(U(9), edge(9, 1, 2));
         ASSERT_TRUE(o.change_staged_edge(U(9), std::nullopt, [](v1::EdgeRecord& r) {
           r.set_name("x");
           return ExecResult<void>();
         }));
         o.delete_edge(U(9));
         o.put_edge(U(9), edge(9, 1, 2));
         ASSERT_TRUE(o.change_staged_edge(U(9), std::nullopt, [](v1::EdgeRecord& r) {
           r.set_name(std::string(500, 'y'));
           return ExecResult<void>();
         }));
       }},
      {"changed in place, then a chunk's change taken over, then changed in place again",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         o.add_staged_label(U(1), 3);
         Overlay chunk = Overlay::for_chunk();
         chunk.put_node(U(1), node(1, 3'000));
         const Overlay::Snapshot none{
             [](const types::Uuid16&) -> ExecResult<std::optional<v1::NodeRecord>> {
               return std::optional<v1::NodeRecord>();
             },
             [](const types::Uuid16&) -> ExecResult<std::optional<v1::EdgeRecord>> {
               return std::optional<v1::EdgeRecord>();
             }};
         auto base = o.chunk_base(chunk, none);
         ASSERT_TRUE(base);
         o.absorb_chunk(chunk, *base);
         // The snapshot held no node 1, so the chunk's record replaced the script's whole and
         // label 3 went with it. This call must add it anew, from sizes taken off the new record.
         o.add_staged_label(U(1), 3);
         o.add_staged_label(U(1), 300);
       }},
      {"everything but the labels replaced in place, before and after labels added there",
       [](Overlay& o) {
         auto held = node(1, 300);
         for (uint32_t id : {5u, 200u, 70'000u}) held.add_labels(id);
         o.put_node(U(1), std::move(held));
         auto replace = [&](size_t summary, const char* key, int64_t created_at) {
           // The name is left unset on purpose: the replacement drops the held 300-byte name and
           // its bytes, while the labels stay. Those take 1 + 2 + 3 = 6 bytes at first, and 7 once
           // label 6 is added.
           v1::NodeRecord fields;
           fields.set_uuid(node(1, 0).uuid());
           fields.set_summary(std::string(summary, 's'));
           fields.set_created_at_us(created_at);
           fields.set_acl_tag(std::string(9, 't'));
           if (key != nullptr) (*fields.mutable_attributes())[key].set_int_value(created_at);
           o.replace_staged_node_fields(U(1), std::move(fields));
         };
         replace(2'000, "a", 1);
         o.add_staged_label(U(1), 6);
         replace(0, nullptr, 0);
         for (uint32_t id = 300; id < 500; ++id) o.add_staged_label(U(1), id);
         replace(graph::apply::kMaxRecordBytes, "b", int64_t{1} << 40);
         replace(10, "c", -1);
         o.put_node(U(2), node(2, 10));
         // Here the node has never been changed in place, so no sizes are remembered for it yet.
         // It ends as the one record past the bound, since the last replacement of node 1 brought
         // that one back under.
         o.replace_staged_node_fields(U(2), node(2, graph::apply::kMaxRecordBytes));
       }},
      {"vectors pushed and dropped",
       [](Overlay& o) {
         o.put_node(U(1), node(1, 10));
         o.push_vector(vec(1, 0));
         o.push_vector(vec(2, 0));
         o.push_vector(vec(1, 0));
         // Leaves the put of node 1 and the vector of node 2; no vector pushed for node 1 may
         // remain in the count.
         o.drop_vectors(U(1));
       }},
  };
  for (const auto& c : cases) {
    Overlay o;
    c.stage(o);
    // Both counts have to be read before `into_effects`, which consumes the overlay and empties
    // it.
    const uint64_t counted = o.staged_bytes();
    const size_t past_bound = o.records_past_bound();
    const auto effects = std::move(o).into_effects();
    EXPECT_EQ(counted, batch_bytes(effects)) << c.name;
    EXPECT_EQ(past_bound, records_past_bound(effects)) << c.name;
  }
}

// A chunk's applied changes taken over by the script's overlay change what it stages.
TEST(OverlayStagedBytes, FollowWhatAChunkChanged) {
  Overlay script;
  script.put_node(U(1), node(1, 50));
  script.put_node(U(2), node(2, 2'000));
  script.put_node(U(3), node(3, graph::apply::kMaxRecordBytes + 1));
  script.put_edge(U(9), edge(9, 2, 1));
  script.push_vector(vec(2, 0));
  Overlay chunk = Overlay::for_chunk();
  chunk.put_node(U(1), node(1, 3'000));  // created where the snapshot held none
  chunk.delete_node(U(2), true);         // takes the script's edge and vector with it
  chunk.put_node(U(3), node(3, 10));     // replaces the record past the bound
  // Finds nothing stored, so the chunk's puts count as creations and replace the script's pending
  // records whole instead of being merged into them.
  const Overlay::Snapshot snapshot{
      [](const types::Uuid16&) -> ExecResult<std::optional<v1::NodeRecord>> {
        return std::optional<v1::NodeRecord>();
      },
      [](const types::Uuid16&) -> ExecResult<std::optional<v1::EdgeRecord>> {
        return std::optional<v1::EdgeRecord>();
      }};
  auto base = script.chunk_base(chunk, snapshot);
  ASSERT_TRUE(base);
  script.absorb_chunk(chunk, *base);
  const uint64_t counted = script.staged_bytes();
  const size_t past_bound = script.records_past_bound();
  const auto effects = std::move(script).into_effects();
  // The puts of nodes 1 and 3 remain. The chunk's deletion of node 2 is not staged again in the
  // script's batch; it only takes that node, relationship 9 and the vector out of it.
  ASSERT_EQ(effects.size(), 2u);
  EXPECT_EQ(counted, batch_bytes(effects));
  EXPECT_EQ(past_bound, 0u);
}

// A chunk's plain DELETE of node 2 while the script holds relationship 9 from node 1 to node 2:
// refused exactly when, once the chunk is absorbed, relationship 9 would still end at node 2.
// The snapshot holds relationship 9 from 1 to 3 where a case says so.
TEST(OverlayChunkDeletes, RefuseWhatTheScriptsRelationshipsStillReach) {
  struct Case {
    const char* what;
    bool stored;
    std::function<void(Overlay&)> chunk;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the node alone", false, [](Overlay&) {}, true},
      {"the node and the relationship", false, [](Overlay& c) { c.delete_edge(U(9)); }, false},
      {"the relationship created anew elsewhere", false,
       [](Overlay& c) { c.put_edge(U(9), edge(9, 1, 3)); }, false},
      {"the stored relationship changed, its ends left as the chunk found them", true,
       [](Overlay& c) {
         // The stored relationship ends at node 3 and so does the chunk's, so the end is no change
         // of the chunk's. Merged, the script's own end, node 2, stays and the delete is refused.
         // In the next case the chunk moves the end from 3 to 4, which wins over the script's 2.
         auto changed = edge(9, 1, 3);
         changed.set_fact("changed");
         c.put_edge(U(9), std::move(changed));
       },
       true},
      {"the stored relationship moved to end at node 4", true,
       [](Overlay& c) { c.put_edge(U(9), edge(9, 1, 4)); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One script overlay serves both rounds: `chunk_base` and `check_chunk_deletes` are const and
    // nothing is absorbed, so the second round starts from the same pending relationship.
    Overlay script;
    script.put_edge(U(9), edge(9, 1, 2));
    for (const bool detach : {false, true}) {
      Overlay chunk = Overlay::for_chunk();
      c.chunk(chunk);
      chunk.delete_node(U(2), detach);
      const bool stored = c.stored;
      const Overlay::Snapshot snapshot{
          [](const types::Uuid16&) -> ExecResult<std::optional<v1::NodeRecord>> {
            return std::optional<v1::NodeRecord>();
          },
          [stored](const types::Uuid16&) -> ExecResult<std::optional<v1::EdgeRecord>> {
            if (!stored) return std::optional<v1::EdgeRecord>();
            // Returns relationship 9 whatever uuid is asked for, which is enough because it is the
            // only relationship these chunks put.
            return std::optional<v1::EdgeRecord>(edge(9, 1, 3));
          }};
      auto base = script.chunk_base(chunk, snapshot);
      ASSERT_TRUE(base);
      auto checked = script.check_chunk_deletes(chunk, *base);
      // A DETACH DELETE takes the script's relationships of the node along.
      EXPECT_EQ(!checked, c.refused && !detach) << (detach ? "detach" : "plain");
      if (!checked) {
        EXPECT_EQ(checked.error().kind(), ExecError::Kind::DeleteWithRelationships);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
