#include "graph/schema.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <thread>

#include "common/temp_dir.h"
#include "graph/testutil/store_fixture.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::graph {
namespace {

using storage::Cf;
using testing::StoreFixture;

TEST(SchemaRegistry, BuiltinsAndFirstCustomIds) {
  auto r = SchemaRegistry::seeded();
  EXPECT_EQ(r.label_id("Entity"), 1u);
  EXPECT_EQ(r.etype_id("NEXT_EPISODE"), 5u);
  EXPECT_EQ(r.intern_label("Person"), std::pair(6u, true));
  EXPECT_EQ(r.intern_etype("WORKS_AT"), std::pair(7u, true));
  // Known names change nothing.
  EXPECT_EQ(r.intern_label("Person"), std::pair(6u, false));
  EXPECT_EQ(r.intern_label("Entity"), std::pair(1u, false));
  EXPECT_EQ(r.next_custom_id(), 8u);
  // A built-in edge type interned as a label is a new label.
  EXPECT_EQ(r.intern_label("MENTIONS"), std::pair(8u, true));
  EXPECT_EQ(r.etype_id("MENTIONS"), 2u);
  EXPECT_EQ(r.label_name(8), "MENTIONS");
  EXPECT_EQ(r.etype_name(7), "WORKS_AT");
  EXPECT_EQ(r.label_name(7), std::nullopt);
}

TEST(SchemaRegistry, UnknownIdsResolveToNothing) {
  auto r = SchemaRegistry::seeded();
  EXPECT_EQ(r.label_name(0), std::nullopt);
  EXPECT_EQ(r.etype_name(99), std::nullopt);
}

TEST(SchemaRegistry, LegacyEntriesMigrate) {
  v1::SchemaMap m;
  (*m.mutable_entries())["A"] = 6;
  (*m.mutable_entries())["B"] = 3;
  (*m.mutable_entries())["C"] = 12;
  (*m.mutable_labels())["A"] = 9;
  (*m.mutable_etypes())["E"] = 10;
  auto r = SchemaRegistry::from_schema_map(m);
  EXPECT_EQ(r.label_id("A"), 9u);
  EXPECT_EQ(r.label_id("B"), std::nullopt);
  EXPECT_EQ(r.label_id("C"), 12u);
  EXPECT_EQ(r.etype_id("E"), 10u);
  EXPECT_EQ(r.next_custom_id(), 13u);
  v1::SchemaMap out;
  r.to_schema_map(&out);
  EXPECT_TRUE(out.entries().empty());
  EXPECT_EQ(out.labels().size(), 2u);
  EXPECT_EQ(out.etypes().at("E"), 10u);
}

// Ids are unsigned 32-bit: a stored id at the top must not make the next one wrap to 0, where
// it would land in the built-in range and be handed to every new name after it.
TEST(SchemaRegistry, NextCustomIdNeverWraps) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  struct Case {
    const char* what;
    NameIds labels;
    NameIds etypes;
    uint32_t next;
  };
  const Case cases[] = {
      {"no custom names", {}, {}, 6},
      {"a label below the top", {{"A", kMax - 1}}, {}, kMax},
      {"a label at the top", {{"A", kMax}}, {}, kMax},
      {"an edge type at the top", {}, {{"E", kMax}}, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    v1::SchemaMap m;
    for (const auto& [name, id] : c.labels) (*m.mutable_labels())[name] = id;
    for (const auto& [name, id] : c.etypes) (*m.mutable_etypes())[name] = id;
    auto r = SchemaRegistry::from_schema_map(m);
    EXPECT_EQ(r.next_custom_id(), c.next);
    EXPECT_EQ(r.intern_etype("NEW").first, c.next);
  }
}

// Names and ids stay each other's inverse over many interned names, in registries that shared
// their names before one of them interned more; an id that two stored names hold reads back as
// the first of them in name order.
TEST(SchemaRegistry, NamesAndIdsOverManyInternedNames) {
  v1::SchemaMap m;
  (*m.mutable_labels())["B"] = 7;
  (*m.mutable_labels())["A"] = 7;
  (*m.mutable_etypes())["E"] = 9;
  auto r = SchemaRegistry::from_schema_map(m);
  EXPECT_EQ(r.label_name(7), "A");
  EXPECT_EQ(r.etype_name(9), "E");
  EXPECT_EQ(r.next_custom_id(), 10u);
  std::map<uint32_t, std::pair<bool, std::string>> model;
  uint32_t next = 10;
  SchemaRegistry before = r;
  for (int i = 0; i < 3000; ++i) {
    const bool label = i % 3 != 0;
    const std::string name = fmt::format("N{}", i % 2000);
    if (i == 1500) before = r;
    auto [id, is_new] = label ? r.intern_label(name) : r.intern_etype(name);
    bool known = false;
    for (const auto& [mid, entry] : model) known |= entry == std::pair(label, name);
    EXPECT_EQ(is_new, !known) << name;
    if (!known) {
      EXPECT_EQ(id, next) << name;
      model[next++] = {label, name};
    }
    EXPECT_EQ(r.next_custom_id(), next);
  }
  for (const auto& [id, entry] : model) {
    const auto& [label, name] = entry;
    EXPECT_EQ(label ? r.label_name(id) : r.etype_name(id), name);
    EXPECT_EQ(label ? r.etype_name(id) : r.label_name(id), std::nullopt);
    EXPECT_EQ(label ? r.label_id(name) : r.etype_id(name), id);
  }
  // The copy taken halfway knows the names interned before it, and none after.
  EXPECT_EQ(before.label_name(7), "A");
  EXPECT_EQ(before.label_name(model.rbegin()->first), std::nullopt);
  EXPECT_LT(before.next_custom_id(), r.next_custom_id());
  const uint32_t fresh = before.next_custom_id();
  EXPECT_EQ(before.intern_label("Fresh").first, fresh);
  EXPECT_EQ(before.label_name(fresh), "Fresh");
  EXPECT_EQ(r.label_id("Fresh"), std::nullopt);
}

class SchemaStoreTest : public StoreFixture {};

TEST_F(SchemaStoreTest, PersistThenLoad) {
  {
    auto txn = store().begin();
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->custom_labels().empty());
  }
  {
    auto txn = store().begin();
    ASSERT_TRUE(
        SchemaRegistry::persist_interned(txn, store(), kShard, {{"Person", 6}}, {{"KNOWS", 7}}));
    ASSERT_TRUE(txn.commit());
  }
  {
    // A later batch re-points a stored name.
    auto txn = store().begin();
    ASSERT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, {{"Person", 8}}, {}));
    ASSERT_TRUE(txn.commit());
  }
  auto txn = store().begin();
  auto r = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->label_id("Person"), 8u);
  EXPECT_EQ(r->etype_id("KNOWS"), 7u);
  // Another shard of the same store is untouched.
  auto other = SchemaRegistry::load(txn, store(), kShard + 1);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->custom_labels().empty());
}

// Records keep the ids they were written with, so a batch may not hand a stored name's id to
// another name, even while it moves the stored name to a new id: the records of the old id would
// then read under the other name. Batches that only re-point a name, or that reassert what is
// stored, pass.
TEST_F(SchemaStoreTest, ABatchNeverTakesTheIdOfAStoredName) {
  struct Case {
    const char* what;
    NameIds labels;
    NameIds etypes;
    const char* refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"a stored edge type moved on, its id to another", {}, {{"LIKES", 6}, {"KNOWS", 7}},
       "interned id names two edge types"},
      {"a stored label moved on, its id to another", {{"Place", 8}, {"Person", 9}}, {},
       "interned id names two labels"},
      {"a stored edge type moved to a fresh id", {}, {{"KNOWS", 9}}, ""},
      {"the stored names as they are", {{"Person", 8}}, {{"KNOWS", 6}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A landed mirror interned KNOWS, and an earlier batch Person, before this batch applies.
    v1::SchemaMap stored;
    (*stored.mutable_etypes())["KNOWS"] = 6;
    (*stored.mutable_labels())["Person"] = 8;
    put_message(Cf::s_meta, storage::keys::meta_key(kShard, schema::kSchemaMetaTag), stored);
    auto txn = store().begin();
    const auto checked = SchemaRegistry::check_interned(txn, store(), kShard, c.labels, c.etypes);
    const auto persisted =
        SchemaRegistry::persist_interned(txn, store(), kShard, c.labels, c.etypes);
    if (*c.refusal == '\0') {
      EXPECT_TRUE(checked);
      EXPECT_TRUE(persisted);
      continue;
    }
    ASSERT_FALSE(checked);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().kind(), GraphError::Kind::InvalidBatch);
    EXPECT_EQ(persisted.error().display(), checked.error().display());
    EXPECT_NE(persisted.error().display().find(c.refusal), std::string::npos)
        << persisted.error().display();
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->etype_name(6), "KNOWS");
    EXPECT_EQ(r->label_name(8), "Person");
  }
}

TEST_F(SchemaStoreTest, PersistRewritesLegacyEntriesAsLabels) {
  v1::SchemaMap legacy;
  (*legacy.mutable_entries())["Old"] = 6;
  put_message(Cf::s_meta, storage::keys::meta_key(kShard, 4), legacy);
  auto txn = store().begin();
  ASSERT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, {}, {{"T", 7}}));
  ASSERT_TRUE(txn.commit());
  auto read = store().begin();
  auto raw = read.get(store().cf(Cf::s_meta), storage::keys::meta_key(kShard, 4));
  ASSERT_TRUE(raw);
  v1::SchemaMap stored;
  ASSERT_TRUE(proto::decode_canonical(*raw, &stored));
  EXPECT_TRUE(stored.entries().empty());
  EXPECT_EQ(stored.labels().at("Old"), 6u);
  EXPECT_EQ(stored.etypes().at("T"), 7u);
}

TEST_F(SchemaStoreTest, EmptyBatchTouchesNothingEvenOnADamagedRow) {
  put(Cf::s_meta, storage::keys::meta_key(kShard, 4), "\xff\xff");
  auto txn = store().begin();
  EXPECT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, {}, {}));
  auto r = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Decode);
  EXPECT_FALSE(SchemaRegistry::persist_interned(txn, store(), kShard, {{"X", 6}}, {}));
}

TEST_F(SchemaStoreTest, EngineFailurePassesOn) {
  put_message(Cf::s_meta, storage::keys::meta_key(kShard, 4), v1::SchemaMap());
  damage_family(Cf::s_meta);
  auto txn = store().begin();
  auto r = SchemaRegistry::load(txn, store(), kShard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Tulm);
}

// Every load must give what a fresh decode of the row it reads gives, whatever this thread loaded
// before: the same transaction after its own schema change, other snapshots, other shards, a row
// replaced wholesale (as an installed snapshot replaces it) with the same names on other ids, a
// reopened store, and a damaged row between good ones.
TEST_F(SchemaStoreTest, LoadsMatchAFreshDecodeOfTheRowTheyRead) {
  auto names = [](const SchemaRegistry& r) {
    return std::pair(r.custom_labels(), r.custom_etypes());
  };
  auto fresh = [&](tulmdb::Txn& txn, uint32_t shard) {
    auto raw = txn.get(store().cf(Cf::s_meta), storage::keys::meta_key(shard, 4));
    if (!raw) return names(SchemaRegistry::seeded());
    v1::SchemaMap m;
    EXPECT_TRUE(proto::decode_canonical(*raw, &m));
    return names(SchemaRegistry::from_schema_map(m));
  };
  auto expect_fresh = [&](tulmdb::Txn& txn, uint32_t shard, const char* step) {
    auto r = SchemaRegistry::load(txn, store(), shard);
    ASSERT_TRUE(r) << step;
    EXPECT_EQ(names(*r), fresh(txn, shard)) << step;
  };
  auto persist = [&](NameIds labels, NameIds etypes) {
    auto txn = store().begin();
    ASSERT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, labels, etypes));
    ASSERT_TRUE(txn.commit());
  };

  {
    auto txn = store().begin();
    expect_fresh(txn, kShard, "absent row");
  }
  persist({{"Person", 6}}, {{"KNOWS", 7}});
  {
    auto before = store().begin();
    expect_fresh(before, kShard, "after the first change");
    // A change inside the transaction that loads next.
    auto txn = store().begin();
    expect_fresh(txn, kShard, "snapshot before its own change");
    ASSERT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, {{"Place", 8}}, {}));
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label_id("Place"), 8u);
    expect_fresh(txn, kShard, "own change");
    // An older snapshot loaded on the same thread between them still sees its own row.
    auto old = SchemaRegistry::load(before, store(), kShard);
    ASSERT_TRUE(old);
    EXPECT_EQ(old->label_id("Place"), std::nullopt);
    expect_fresh(txn, kShard, "own change after an older snapshot");
    ASSERT_TRUE(txn.commit());
  }
  {
    auto txn = store().begin();
    expect_fresh(txn, kShard, "committed change");
    expect_fresh(txn, kShard + 1, "other shard");
    expect_fresh(txn, kShard, "back to the first shard");
  }
  {
    // The row replaced wholesale: the same names on other ids, as an installed image may bring.
    v1::SchemaMap installed;
    (*installed.mutable_labels())["Person"] = 9;
    (*installed.mutable_etypes())["KNOWS"] = 6;
    put_message(Cf::s_meta, storage::keys::meta_key(kShard, 4), installed);
    auto txn = store().begin();
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label_id("Person"), 9u);
    EXPECT_EQ(r->label_id("Place"), std::nullopt);
    expect_fresh(txn, kShard, "installed row");
  }
  {
    put(Cf::s_meta, storage::keys::meta_key(kShard, 4), "\xff\xff");
    auto txn = store().begin();
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GraphError::Kind::Decode);
  }
  del(Cf::s_meta, storage::keys::meta_key(kShard, 4));
  persist({{"Person", 6}}, {});
  open();
  {
    auto txn = store().begin();
    expect_fresh(txn, kShard, "reopened store");
    auto r = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->label_id("Person"), 6u);
  }
}

// A load at a fixed snapshot may hand out the registry its thread loaded at the same snapshot, so
// it must give what `load` gives whatever came between: a commit, a transaction at an older
// snapshot, another shard, a transaction that reads the latest state, and another store whose
// snapshot has the same number. A copy that interns a name must not change what later loads give.
TEST_F(SchemaStoreTest, LoadsAtOneSnapshotGiveWhatLoadGives) {
  auto persist = [](const storage::Store& s, NameIds labels) {
    auto txn = s.begin();
    ASSERT_TRUE(SchemaRegistry::persist_interned(txn, s, kShard, labels, {}));
    ASSERT_TRUE(txn.commit());
  };
  auto person = [](tulmdb::Txn& txn, const storage::Store& s, uint32_t shard) {
    auto at = SchemaRegistry::load_at_snapshot(txn, s, shard);
    auto plain = SchemaRegistry::load(txn, s, shard);
    EXPECT_TRUE(at && plain);
    if (!at || !plain) return std::optional<uint32_t>(99);
    EXPECT_EQ(at->custom_labels(), plain->custom_labels());
    return at->label_id("Person");
  };

  auto before = store().begin();
  EXPECT_EQ(person(before, store(), kShard), std::nullopt);
  persist(store(), {{"Person", 6}});
  {
    auto txn = store().begin();
    EXPECT_EQ(person(txn, store(), kShard), 6u);
    EXPECT_EQ(person(before, store(), kShard), std::nullopt) << "older snapshot";
    EXPECT_EQ(person(txn, store(), kShard), 6u) << "back to the newer one";
    EXPECT_EQ(person(txn, store(), kShard + 1), std::nullopt) << "other shard";
    EXPECT_EQ(person(txn, store(), kShard), 6u);

    // A copy that interns names has its own; the kept registry does not change.
    auto copy = SchemaRegistry::load_at_snapshot(txn, store(), kShard);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->intern_label("Added"), std::pair(7u, true));
    EXPECT_EQ(copy->intern_label("More"), std::pair(8u, true));
    auto again = SchemaRegistry::load_at_snapshot(txn, store(), kShard);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->label_id("Added"), std::nullopt);
    EXPECT_EQ(copy->label_id("Added"), 7u);
    EXPECT_EQ(copy->label_id("Person"), 6u);
  }
  {
    // Reads the latest state at every read: a commit after its first load shows in the next.
    auto latest = store().database().begin_with_isolation(tulmdb::Isolation::ReadCommitted);
    EXPECT_EQ(person(latest, store(), kShard), 6u);
    persist(store(), {{"Person", 9}});
    EXPECT_EQ(person(latest, store(), kShard), 9u);
  }

  // Two fresh stores given the same commits reach the same snapshot number with other names.
  common::TempDir dirs;
  auto open = [&](const std::string& name) {
    ::testing::internal::CaptureStderr();
    auto s = storage::Store::open(dirs.sub(name), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s);
    return s ? *s : nullptr;
  };
  auto a = open("a");
  ASSERT_NE(a, nullptr);
  persist(*a, {{"Person", 10}});
  uint64_t snapshot = 0;
  {
    auto ta = a->begin();
    EXPECT_EQ(person(ta, *a, kShard), 10u);
    snapshot = ta.snapshot();
  }
  a.reset();
  auto b = open("b");
  ASSERT_NE(b, nullptr);
  persist(*b, {{"Person", 11}});
  auto tb = b->begin();
  ASSERT_EQ(tb.snapshot(), snapshot);
  EXPECT_EQ(person(tb, *b, kShard), 11u);
}

// Seeded rounds of batch building against a model of the two namespaces: each round loads the
// registry, interns names (built-in ones, names of the other namespace, repeats) on several
// threads at once from copies of it, which must all agree, persists what was new, and sometimes
// reopens the store; every name then loads under the id it was first given, and every id names it.
TEST_F(SchemaStoreTest, InternedIdsMatchAModelAcrossRoundsThreadsAndReopens) {
  const char* const pool[] = {"Entity", "MENTIONS", "Person", "Place", "KNOWS", "Saga",
                              "RELATES_TO", "Tool", "USES", "Person"};
  std::map<std::string, uint32_t> labels = {
      {"Entity", 1}, {"Episodic", 2}, {"Community", 3}, {"Saga", 4}, {"Review", 5}};
  std::map<std::string, uint32_t> etypes = {{"RELATES_TO", 1}, {"MENTIONS", 2}, {"HAS_MEMBER", 3},
                                            {"HAS_EPISODE", 4}, {"NEXT_EPISODE", 5}};
  uint32_t next = 6;
  std::mt19937 rng(7);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::pair<bool, std::string>> asks;  // (label?, name)
    for (size_t k = 1 + rng() % 4; k > 0; --k) {
      asks.emplace_back(rng() % 2 == 0, std::string(pool[rng() % std::size(pool)]) +
                                            (rng() % 3 == 0 ? std::to_string(round % 5) : ""));
    }
    auto txn = store().begin();
    auto loaded = SchemaRegistry::load(txn, store(), kShard);
    ASSERT_TRUE(loaded) << loaded.error().display();
    // What the model gives, in order.
    std::vector<std::pair<uint32_t, bool>> want;
    NameIds new_labels, new_etypes;
    for (const auto& [label, name] : asks) {
      auto& names = label ? labels : etypes;
      auto it = names.find(name);
      if (it != names.end()) {
        want.emplace_back(it->second, false);
        continue;
      }
      names.emplace(name, next);
      (label ? new_labels : new_etypes).emplace(name, next);
      want.emplace_back(next++, true);
    }
    std::vector<std::vector<std::pair<uint32_t, bool>>> got(4);
    {
      std::vector<std::jthread> threads;
      for (auto& g : got) {
        threads.emplace_back([&loaded, &asks, &g] {
          SchemaRegistry mine = *loaded;
          for (const auto& [label, name] : asks) {
            g.push_back(label ? mine.intern_label(name) : mine.intern_etype(name));
          }
        });
      }
    }
    for (const auto& g : got) EXPECT_EQ(g, want);
    // The loaded registry itself is unchanged by its copies.
    for (const auto& [name, id] : new_labels) EXPECT_EQ(loaded->label_id(name), std::nullopt);
    for (const auto& [name, id] : new_etypes) EXPECT_EQ(loaded->etype_id(name), std::nullopt);
    ASSERT_TRUE(SchemaRegistry::persist_interned(txn, store(), kShard, new_labels, new_etypes));
    ASSERT_TRUE(txn.commit());
    if (rng() % 4 == 0) open();

    auto check = store().begin();
    auto r = SchemaRegistry::load(check, store(), kShard);
    ASSERT_TRUE(r);
    for (const auto& [name, id] : labels) {
      EXPECT_EQ(r->label_id(name), id) << name;
      EXPECT_EQ(r->label_name(id), name) << id;
    }
    for (const auto& [name, id] : etypes) {
      EXPECT_EQ(r->etype_id(name), id) << name;
      EXPECT_EQ(r->etype_name(id), name) << id;
    }
    EXPECT_EQ(r->next_custom_id(), next);
  }
}

}  // namespace
}  // namespace kelvarin::graph
