#include "index/bm25/posting_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "common/blake3.h"
#include "common/temp_dir.h"
#include "graph/snapshot.h"
#include "index/bm25/acl_filter.h"
#include "index/bm25/query.h"
#include "index/bm25/testutil/memory_rows.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::index::bm25 {
namespace {

using storage::Cf;
namespace keys = storage::keys;
using ::testing::ElementsAre;
using types::AclTag;
using namespace std::string_literals;  // NOLINT

constexpr uint32_t kShard = 3;

types::Uuid16 id(uint32_t n) {
  types::Uuid16::Bytes b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return types::Uuid16(b);
}

std::string bytes(const types::Uuid16& u) {
  return {reinterpret_cast<const char*>(u.bytes().data()), 16};
}

std::string tag_bytes(const AclTag& t) {
  const auto b = t.to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

v1::NodeRecord episode(uint32_t n, const std::string& content, AclTag tag = AclTag::group(1)) {
  v1::NodeRecord r;
  r.set_uuid(bytes(id(n)));
  r.add_labels(2);
  r.set_acl_tag(tag_bytes(tag));
  (*r.mutable_attributes())["content"].set_string_value(content);
  return r;
}

// A real data store in a temporary directory; records are written the way the apply path writes
// them: the record row and its postings in one transaction, with the applied index advanced.
class PostingStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ::testing::internal::CaptureStderr();
    auto s = storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"test", 0, 0, 64 << 20});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
  }

  // Replaces (or with `next` absent, deletes) node n; returns the posting upkeep's status.
  graph::GraphStatus apply(uint32_t n, std::optional<v1::NodeRecord> next) {
    return apply_to(*store_, n, std::move(next), false);
  }

  // As apply(), on any store. `in_two_steps` brings the postings from the old version to none and
  // then from none to the new one in the same transaction: the whole upkeep of a replacement,
  // whatever the two versions hold.
  graph::GraphStatus apply_to(storage::Store& store, uint32_t n, std::optional<v1::NodeRecord> next,
                              bool in_two_steps) {
    auto txn = store.begin();
    std::optional<v1::NodeRecord> old;
    if (auto row = txn.get(store.cf(Cf::g_node), keys::node_key(kShard, id(n)))) {
      old.emplace();
      EXPECT_TRUE(proto::decode_canonical(*row, &*old));
    }
    std::optional<DocRef> old_ref, next_ref;
    if (old) old_ref = &*old;
    if (next) next_ref = &*next;
    if (in_two_steps) {
      if (auto s = maintain_postings(txn, store, kShard, id(n), old_ref, std::nullopt, tok_); !s) {
        return s;
      }
      old_ref.reset();
    }
    auto s = maintain_postings(txn, store, kShard, id(n), old_ref, next_ref, tok_);
    if (!s) return s;
    if (next) {
      EXPECT_TRUE(txn.put(store.cf(Cf::g_node), keys::node_key(kShard, id(n)),
                          proto::encode_canonical(*next)));
    } else {
      EXPECT_TRUE(txn.del(store.cf(Cf::g_node), keys::node_key(kShard, id(n))));
    }
    auto marker = txn.get(store.cf(Cf::s_meta), keys::meta_key(kShard, 0));
    uint64_t applied = 0;
    if (marker && marker->size() == 8) {
      for (int i = 7; i >= 0; --i) applied = (applied << 8) | static_cast<uint8_t>((*marker)[i]);
    }
    ++applied;
    std::string le(8, '\0');
    for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(applied >> (8 * i));
    EXPECT_TRUE(txn.put(store.cf(Cf::s_meta), keys::meta_key(kShard, 0), le));
    EXPECT_TRUE(txn.commit());
    return {};
  }

  // Every row of the full-text families.
  static std::map<std::pair<int, std::string>, std::string> index_rows(storage::Store& store) {
    std::map<std::pair<int, std::string>, std::string> out;
    auto txn = store.begin();
    for (Cf cf : {Cf::t_post, Cf::t_stat, Cf::d_docid}) {
      auto it = txn.new_iterator(store.cf(cf));
      for (it.seek_to_first(); it.valid(); it.next()) {
        out[{static_cast<int>(cf), std::string(it.key())}] = std::string(it.value());
      }
      EXPECT_TRUE(it.status());
    }
    return out;
  }

  std::optional<std::string> row(Cf cf, const std::string& key) {
    auto txn = store_->begin();
    auto v = txn.get(store_->cf(cf), key);
    if (!v) return std::nullopt;
    return *v;
  }
  // The bitmaps as reading each doc id's record by itself files them.
  Bm25ScopeBitmaps point_read_bitmaps() {
    Bm25ScopeBitmaps out;
    auto txn = store_->begin();
    auto it = txn.new_iterator(store_->cf(Cf::d_docid));
    const std::string prefix = keys::docid_forward_prefix(kShard);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      const auto uuid = *keys::docid_uuid_from_key(it.key());
      const auto v = it.value();
      const uint32_t doc = (uint32_t{static_cast<uint8_t>(v[0])} << 24) |
                           (uint32_t{static_cast<uint8_t>(v[1])} << 16) |
                           (uint32_t{static_cast<uint8_t>(v[2])} << 8) | static_cast<uint8_t>(v[3]);
      auto tag = acl_tag_of(txn, *store_, kShard, uuid);
      EXPECT_TRUE(tag.has_value());
      if (tag && *tag) out.insert(**tag, uuid, doc);
    }
    return out;
  }
  static void expect_same(const Bm25ScopeBitmaps& got, const Bm25ScopeBitmaps& want,
                          const char* when) {
    EXPECT_EQ(got.doc_ids(), want.doc_ids()) << when;
    for (uint64_t id : {1, 2, 3, 7, 9}) {
      for (const AclTag& t : {AclTag::group(id), AclTag::content(id), AclTag::pack(id)}) {
        EXPECT_EQ(got.bitmap(t) == nullptr, want.bitmap(t) == nullptr) << when;
        if (got.bitmap(t) && want.bitmap(t)) {
          EXPECT_TRUE(*got.bitmap(t) == *want.bitmap(t)) << when;
        }
      }
    }
  }
  bool put_docid(const types::Uuid16& u, uint32_t doc) {
    std::string v = {static_cast<char>(doc >> 24), static_cast<char>(doc >> 16),
                     static_cast<char>(doc >> 8), static_cast<char>(doc)};
    auto txn = store_->begin();
    return txn.put(store_->cf(Cf::d_docid), keys::docid_key(kShard, u), v) && txn.commit();
  }
  bool txn_del(Cf cf, const std::string& key) {
    auto txn = store_->begin();
    return txn.del(store_->cf(cf), key) && txn.commit();
  }
  void put_row(Cf cf, const std::string& key, const std::string& value) {
    auto txn = store_->begin();
    ASSERT_TRUE(txn.put(store_->cf(cf), key, value));
    ASSERT_TRUE(txn.commit());
  }

  ScorerResult<SearchResult> search(const std::string& text, const AclFilter& acl, size_t k = 10) {
    auto txn = store_->begin();
    StorePostingReader reader(txn, *store_, kShard);
    return scorer::search(reader, 0, *query::parse(text, tok_), acl, k);
  }

  common::TempDir dir_;
  std::shared_ptr<storage::Store> store_;
  Tokenizer tok_;
  uint64_t applied_ = 0;
};

TEST_F(PostingStore, DocIdsAreAssignedOnceAndSurviveDeletion) {
  ASSERT_TRUE(apply(1, episode(1, "cat")));
  EXPECT_EQ(row(Cf::s_meta, keys::meta_key(kShard, 8)), std::string("\x01\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(row(Cf::d_docid, keys::docid_key(kShard, id(1))), std::string(4, '\0'));
  EXPECT_EQ(row(Cf::d_docid, keys::docid_reverse_key(kShard, 0)), bytes(id(1)));
  ASSERT_TRUE(apply(1, episode(1, "cat dog")));  // re-put: same id, counter unchanged
  ASSERT_TRUE(apply(2, episode(2, "dog")));
  EXPECT_EQ(*read_docid(*store_, kShard, id(2)), 1u);
  EXPECT_EQ(row(Cf::s_meta, keys::meta_key(kShard, 8)), std::string("\x02\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(apply(1, std::nullopt));
  EXPECT_EQ(*read_docid(*store_, kShard, id(1)), 0u);
  // The deleted record is skipped by the bitmaps: no record, no tag.
  const auto bits = *build_bm25_scope_bitmaps(*store_, kShard);
  EXPECT_EQ(bits.doc_ids().size(), 1u);
  EXPECT_TRUE(bits.doc_ids().contains(id(2)));
  // A record without a field gets no doc id.
  v1::NodeRecord saga = episode(3, "x");
  saga.set_labels(0, 4);
  ASSERT_TRUE(apply(3, saga));
  EXPECT_EQ(*read_docid(*store_, kShard, id(3)), std::nullopt);
}

TEST_F(PostingStore, DocIdSpaceEndsAtTwoToThe32) {
  const uint64_t last = 0xFFFFFFFFull;
  std::string le(8, '\0');
  for (int i = 0; i < 8; ++i) le[i] = static_cast<char>(last >> (8 * i));
  put_row(Cf::s_meta, keys::meta_key(kShard, 8), le);
  ASSERT_TRUE(apply(1, episode(1, "cat")));
  EXPECT_EQ(*read_docid(*store_, kShard, id(1)), 0xFFFFFFFFu);
  EXPECT_EQ(row(Cf::s_meta, keys::meta_key(kShard, 8)), std::string("\0\0\0\0\x01\0\0\0", 8));
  auto s = apply(2, episode(2, "dog"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "malformed data: docid space exhausted (u32)");
  put_row(Cf::s_meta, keys::meta_key(kShard, 8), std::string(7, '\0'));
  s = apply(2, episode(2, "dog"));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "malformed data: docid counter is not 8 bytes");
}

TEST_F(PostingStore, StatisticsRowsFollowTheDocuments) {
  ASSERT_TRUE(apply(1, episode(1, "cat dog dog")));
  EXPECT_EQ(row(Cf::t_post, keys::post_key(kShard, 0, "dog", id(1))), "\x02");
  EXPECT_EQ(row(Cf::t_stat, keys::stat_doclen_key(kShard, 0, id(1))), "\x03");
  EXPECT_EQ(row(Cf::t_stat, keys::stat_df_key(kShard, 0, "cat")), "\x01");
  EXPECT_EQ(row(Cf::t_stat, keys::stat_corpus_key(kShard, 0)), "\x01\x03");
  ASSERT_TRUE(apply(1, std::nullopt));
  for (const auto& k :
       {keys::stat_corpus_key(kShard, 0), keys::stat_df_key(kShard, 0, "cat"),
        keys::stat_df_key(kShard, 0, "dog"), keys::stat_doclen_key(kShard, 0, id(1))}) {
    EXPECT_EQ(row(Cf::t_stat, k), std::nullopt);
  }
  EXPECT_EQ(row(Cf::t_post, keys::post_key(kShard, 0, "dog", id(1))), std::nullopt);
}

// An update that keeps a record's indexed text skips the tokenizing; the rows must still end
// exactly as the whole upkeep (old version out, new version in) leaves them.
TEST_F(PostingStore, UpdatesLeaveTheRowsAsTheWholeUpkeepDoes) {
  using Attrs = std::initializer_list<std::pair<const char*, const char*>>;
  auto node = [](uint32_t label, Attrs attrs, const char* name = "") {
    v1::NodeRecord r;
    r.add_labels(label);
    r.set_name(name);
    r.set_acl_tag(tag_bytes(AclTag::group(1)));
    for (const auto& [k, v] : attrs) (*r.mutable_attributes())[k].set_string_value(v);
    return r;
  };
  constexpr uint32_t kEpisodic = 2, kEntity = 1, kCommunity = 3, kReview = 5, kPlain = 9;
  struct Case {
    const char* name;
    std::vector<std::optional<v1::NodeRecord>> versions;
  };
  const std::vector<Case> cases = {
      {"another attribute changes, the text stays",
       {node(kEpisodic, {{"content", "cat dog dog"}, {"score", "1"}}),
        node(kEpisodic, {{"content", "cat dog dog"}, {"score", "2"}}),
        node(kEpisodic, {{"content", "cat dog dog"}, {"score", "3"}})}},
      {"the text changes",
       {node(kEpisodic, {{"content", "cat dog"}}),
        node(kEpisodic, {{"content", "dog fish fish"}})}},
      {"a part of the text goes",
       {node(kEpisodic, {{"content", "cat"}, {"source", "web"}}),
        node(kEpisodic, {{"content", "cat"}})}},
      {"the same text moves to another field",
       {node(kEpisodic, {{"content", "cat dog"}}), node(kReview, {{"content", "cat dog"}})}},
      {"the same name moves from entity to community",
       {node(kEntity, {}, "cat dog"), node(kCommunity, {}, "cat dog")}},
      {"the record stops being indexed",
       {node(kEpisodic, {{"content", "cat dog"}}), node(kPlain, {{"content", "cat dog"}})}},
      {"an unindexed record becomes indexed",
       {node(kPlain, {{"content", "cat"}}), node(kEpisodic, {{"content", "cat"}})}},
      {"an unchanged text, then the record goes",
       {node(kEpisodic, {{"content", "cat dog"}}),
        node(kEpisodic, {{"content", "cat dog"}, {"score", "2"}}), std::nullopt}},
      {"an empty text stays empty",
       {node(kEpisodic, {{"score", "1"}}), node(kEpisodic, {{"score", "2"}})}},
  };
  common::TempDir dir;
  storage::MemoryBudget budget{"test", 0, 0, 64 << 20};
  ::testing::internal::CaptureStderr();
  auto got = storage::Store::open(dir.sub("got"), budget);
  auto want = storage::Store::open(dir.sub("want"), budget);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got && want);
  // Another record sharing terms keeps the statistics rows from simply vanishing.
  const v1::NodeRecord other = episode(2, "cat bird");
  ASSERT_TRUE(apply_to(**got, 2, other, false));
  ASSERT_TRUE(apply_to(**want, 2, other, false));
  // Each case changes a record of its own in the same two stores.
  uint32_t n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    for (std::optional<v1::NodeRecord> v : c.versions) {
      if (v) v->set_uuid(bytes(id(n)));
      ASSERT_TRUE(apply_to(**got, n, v, false));
      ASSERT_TRUE(apply_to(**want, n, v, true));
    }
    EXPECT_EQ(index_rows(**got), index_rows(**want));
  }
}

// One batch of record changes in one transaction, with held rows and without: creations sharing
// terms with stored records, texts changed and records deleted within the batch (frequencies up
// and down again, some to zero), and bumps straight to the sink that clamp at zero on a missing
// row and on one stored as zero. Both stores end with the same rows, which are the ones this
// upkeep has always left (by digest).
TEST_F(PostingStore, ABatchWithHeldRowsLeavesTheRowsOfOneWithout) {
  common::TempDir dir;
  storage::MemoryBudget budget{"test", 0, 0, 64 << 20};
  ::testing::internal::CaptureStderr();
  auto held_store = storage::Store::open(dir.sub("held"), budget);
  auto plain_store = storage::Store::open(dir.sub("plain"), budget);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(held_store && plain_store);
  for (auto* s : {&*held_store, &*plain_store}) {
    ASSERT_TRUE(apply_to(**s, 1, episode(1, "cat bird"), false));
    ASSERT_TRUE(apply_to(**s, 2, episode(2, "fish"), false));
    auto txn = (**s).begin();
    ASSERT_TRUE(txn.put((**s).cf(Cf::t_stat), keys::stat_df_key(kShard, 0, "zero"), "\x00"s));
    ASSERT_TRUE(txn.commit());
  }
  auto batch = [&](storage::Store& store, HeldStatRows* held) {
    auto txn = store.begin();
    std::map<uint32_t, v1::NodeRecord> now;
    now[1] = episode(1, "cat bird");
    now[2] = episode(2, "fish");
    auto change = [&](uint32_t n, std::optional<v1::NodeRecord> next) {
      std::optional<DocRef> before, after;
      if (auto it = now.find(n); it != now.end()) before = &it->second;
      if (next) after = &*next;
      auto s = maintain_postings(txn, store, kShard, id(n), before, after, tok_, held);
      ASSERT_TRUE(s) << s.error().display();
      if (next) {
        now[n] = *next;
      } else {
        now.erase(n);
      }
    };
    for (uint32_t n = 10; n < 40; ++n) {
      change(n, episode(n, fmt::format("w{} cat {}", n, n % 3 ? "dog" : "bird")));
    }
    change(1, episode(1, "bird owl"));  // cat down, owl new
    change(11, std::nullopt);
    change(2, std::nullopt);  // fish to zero: its row goes
    change(40, episode(40, "fish fish"));  // and comes back
    change(12, episode(12, "w12 cat"));
    change(12, episode(12, "w12 cat dog"));
    change(41, episode(41, "owl"));
    change(41, std::nullopt);
    TulmPostingSink sink(txn, store, kShard, held);
    for (int64_t d : {+1, -1, -1, +1, +1}) sink.bump_df(0, "clamped", d);
    for (int64_t d : {-1, +1}) sink.bump_df(0, "zero", d);
    ASSERT_TRUE(sink.status());
    if (held != nullptr) {
      ASSERT_TRUE(held->flush(txn, store));
    }
    ASSERT_TRUE(txn.commit());
  };
  HeldStatRows held;
  batch(**held_store, &held);
  batch(**plain_store, nullptr);
  const auto rows = index_rows(**held_store);
  EXPECT_EQ(rows, index_rows(**plain_store));
  std::string all;
  for (const auto& [k, v] : rows) {
    all += fmt::format("{}:{}:{}|{}:{}|", k.first, k.second.size(), k.second, v.size(), v);
  }
  const auto d = common::blake3(all);
  std::string digest;
  for (size_t i = 0; i < 8; ++i) digest += fmt::format("{:02x}", d[i]);
  EXPECT_EQ(digest, "0c7fecf906f5f7bf");
}

TEST_F(PostingStore, SinkBumpsClampAndStopAtTheFirstError) {
  auto txn = store_->begin();
  TulmPostingSink sink(txn, *store_, kShard);
  sink.bump_df(0, "cat", +1);
  sink.bump_df(0, "cat", -1);  // at 1, bumped by -1: deleted
  sink.bump_df(0, "dog", -1);  // missing, bumped by -1: stays missing
  sink.bump_corpus(1, -1, -5);
  ASSERT_TRUE(sink.status());
  for (const auto& k : {keys::stat_df_key(kShard, 0, "cat"), keys::stat_df_key(kShard, 0, "dog"),
                        keys::stat_corpus_key(kShard, 1)}) {
    EXPECT_FALSE(txn.get(store_->cf(Cf::t_stat), k).has_value());
  }
  ASSERT_TRUE(txn.put(store_->cf(Cf::t_stat), keys::stat_df_key(kShard, 0, "emu"), "\x80"));
  sink.bump_df(0, "emu", +1);
  sink.put_post(0, "emu", id(1), 1);  // ignored after the failure
  ASSERT_FALSE(sink.status());
  EXPECT_EQ(sink.status().error().display(), "malformed data: t_stat varint");
  EXPECT_FALSE(txn.get(store_->cf(Cf::t_post), keys::post_key(kShard, 0, "emu", id(1))));
  TulmPostingSink corpus_sink(txn, *store_, kShard);
  ASSERT_TRUE(txn.put(store_->cf(Cf::t_stat), keys::stat_corpus_key(kShard, 2), "\x01"));
  corpus_sink.bump_corpus(2, 1, 1);
  EXPECT_EQ(corpus_sink.status().error().display(), "malformed data: t_stat corpus");
}

TEST_F(PostingStore, AclTagsAndBitmaps) {
  ASSERT_TRUE(apply(1, episode(1, "cat", AclTag::group(5))));
  ASSERT_TRUE(apply(2, episode(2, "cat", AclTag::content(6))));
  auto bad = episode(3, "cat");
  bad.set_acl_tag(std::string(8, '\0'));  // not a 9-byte tag: in no bitmap
  ASSERT_TRUE(apply(3, bad));
  // An edge under the uuid of node 1: the node's tag wins.
  v1::EdgeRecord edge;
  edge.set_edge_uuid(bytes(id(1)));
  edge.set_acl_tag(tag_bytes(AclTag::pack(9)));
  put_row(Cf::g_edge, keys::edge_key(kShard, id(1)), proto::encode_canonical(edge));
  auto txn = store_->begin();
  EXPECT_EQ(*acl_tag_of(txn, *store_, kShard, id(1)), AclTag::group(5));
  EXPECT_EQ(*acl_tag_of(txn, *store_, kShard, id(9)), std::nullopt);

  const auto bits = *build_bm25_scope_bitmaps(*store_, kShard);
  EXPECT_EQ(bits.doc_ids().size(), 2u);
  EXPECT_EQ(bits.union_non_pack().cardinality(), 2u);
  const Bm25AllowedFilter group5(*bits.bitmap(AclTag::group(5)), bits);
  EXPECT_THAT(*search("cat", group5), ::testing::SizeIs(1));
  EXPECT_EQ((*search("cat", group5))[0].doc, id(1));
  EXPECT_EQ(search("cat", AllowAll())->size(), 3u);
}

// A build walks the record families once; it files every doc id exactly as reading each one's
// record by itself does: node before edge, records gone, tags that are not 9 bytes, records
// without text between indexed ones (more than a walk steps over), and a damaged record.
TEST_F(PostingStore, AWalkedBuildEqualsOneRecordAtATime) {
  const std::vector<AclTag> tags = {AclTag::group(1), AclTag::content(2), AclTag::pack(3)};
  for (uint32_t n = 1; n <= 60; ++n) {
    ASSERT_TRUE(apply(n * 20, episode(n * 20, "cat", tags[n % 3])));
  }
  // Nodes without a full-text field (no doc id) between the indexed ones.
  for (uint32_t n = 1; n <= 30; ++n) {
    v1::NodeRecord bare;
    bare.set_uuid(bytes(id(2 * n + 401)));
    put_row(Cf::g_node, keys::node_key(kShard, id(2 * n + 401)), proto::encode_canonical(bare));
  }
  ASSERT_TRUE(apply(2000, episode(2000, "cat", AclTag::group(7))));
  // Edges: one alone (its tag counts), one under a node's uuid (the node's tag counts).
  for (uint32_t n : {1001u, 40u}) {
    v1::EdgeRecord edge;
    edge.set_edge_uuid(bytes(id(n)));
    edge.set_acl_tag(tag_bytes(AclTag::group(9)));
    put_row(Cf::g_edge, keys::edge_key(kShard, id(n)), proto::encode_canonical(edge));
  }
  ASSERT_TRUE(put_docid(id(1001), 5000));
  // A record gone (its doc id stays) and a tag that is not 9 bytes.
  ASSERT_TRUE(txn_del(Cf::g_node, keys::node_key(kShard, id(60))));
  auto odd = episode(80, "cat");
  odd.set_acl_tag(std::string(5, '\1'));
  put_row(Cf::g_node, keys::node_key(kShard, id(80)), proto::encode_canonical(odd));

  auto check = [&](const char* when) -> Bm25ScopeBitmaps {
    auto want = point_read_bitmaps();
    expect_same(*build_bm25_scope_bitmaps(*store_, kShard), want, when);
    return want;
  };
  const auto first = check("walked");
  EXPECT_EQ(first.doc_ids().size(), 60u);  // 62 doc ids, one record gone, one odd tag
  EXPECT_TRUE(first.bitmap(AclTag::group(9))->contains(5000));
  // A damaged record fails the build as the record's own read does.
  put_row(Cf::g_node, keys::node_key(kShard, id(100)), "\xff\xff");
  auto txn = store_->begin();
  const auto alone = acl_tag_of(txn, *store_, kShard, id(100));
  ASSERT_FALSE(alone.has_value());
  const auto built = build_bm25_scope_bitmaps(*store_, kShard);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().display(), alone.error().display());
}

// A rebuild after a batch decodes only the records whose bytes changed; what it files is what
// reading every record afresh files: retags, new text, records gone, a node replaced by an edge
// under its uuid, records written again unchanged, and a damaged record (the same error).
TEST_F(PostingStore, ARebuildDecodesOnlyTheRecordsThatChanged) {
  Bm25ScopeCache cache;
  const std::vector<AclTag> tags = {AclTag::group(1), AclTag::content(2), AclTag::pack(3)};
  for (uint32_t n = 1; n <= 40; ++n) ASSERT_TRUE(apply(n, episode(n, "cat", tags[n % 3])));
  expect_same(**cache.get(*store_, kShard), point_read_bitmaps(), "first");
  EXPECT_EQ(cache.records_decoded(), 40u);

  ASSERT_TRUE(apply(5, episode(5, "cat", AclTag::group(9))));  // retagged
  ASSERT_TRUE(apply(6, episode(6, "cat dog", tags[0])));       // new text
  ASSERT_TRUE(txn_del(Cf::g_node, keys::node_key(kShard, id(7))));
  ASSERT_TRUE(txn_del(Cf::g_node, keys::node_key(kShard, id(8))));
  v1::EdgeRecord edge;
  edge.set_edge_uuid(bytes(id(8)));
  edge.set_acl_tag(tag_bytes(AclTag::content(7)));
  put_row(Cf::g_edge, keys::edge_key(kShard, id(8)), proto::encode_canonical(edge));
  ASSERT_TRUE(apply(9, episode(9, "cat", tags[0])));  // the same bytes again
  ASSERT_TRUE(apply(41, episode(41, "cat", tags[2])));
  const auto changed = *cache.get(*store_, kShard);
  expect_same(*changed, point_read_bitmaps(), "changed");
  EXPECT_EQ(cache.builds(), 2u);
  EXPECT_EQ(cache.records_decoded(), 40u + 4u);  // 5, 6, the edge 8 and 41
  // Only text changed: every doc id is filed as before, and the build is the one before.
  ASSERT_TRUE(apply(6, episode(6, "cat dog emu", tags[0])));
  const auto same = *cache.get(*store_, kShard);
  EXPECT_EQ(same.get(), changed.get());
  EXPECT_EQ(cache.builds(), 3u);
  EXPECT_EQ(cache.records_decoded(), 45u);
  expect_same(*same, point_read_bitmaps(), "text only");

  put_row(Cf::g_node, keys::node_key(kShard, id(10)), "\xff\xff");
  ASSERT_TRUE(apply(42, episode(42, "cat")));
  auto txn = store_->begin();
  const auto alone = acl_tag_of(txn, *store_, kShard, id(10));
  ASSERT_FALSE(alone.has_value());
  const auto failed = cache.get(*store_, kShard);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), alone.error().display());
  put_row(Cf::g_node, keys::node_key(kShard, id(10)),
          proto::encode_canonical(episode(10, "cat", tags[0])));
  ASSERT_TRUE(apply(43, episode(43, "cat")));
  expect_same(**cache.get(*store_, kShard), point_read_bitmaps(), "repaired");
}

TEST_F(PostingStore, ScopeCacheRebuildsOnlyWhenTheAppliedIndexMoves) {
  Bm25ScopeCache cache;
  ASSERT_TRUE(apply(1, episode(1, "cat", AclTag::group(1))));
  auto first = *cache.get(*store_, kShard);
  auto again = *cache.get(*store_, kShard);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(cache.builds(), 1u);
  // A retag and a new record, each applied: the next search sees both.
  ASSERT_TRUE(apply(1, episode(1, "cat", AclTag::group(2))));
  ASSERT_TRUE(apply(2, episode(2, "dog", AclTag::group(1))));
  auto fresh = *cache.get(*store_, kShard);
  EXPECT_EQ(cache.builds(), 2u);
  const auto direct = *build_bm25_scope_bitmaps(*store_, kShard);
  for (const AclTag& t : {AclTag::group(1), AclTag::group(2)}) {
    ASSERT_NE(fresh->bitmap(t), nullptr);
    EXPECT_TRUE(*fresh->bitmap(t) == *direct.bitmap(t));
  }
  EXPECT_EQ(fresh->doc_ids(), direct.doc_ids());
  // An applied index that is not 8 bytes is never trusted.
  put_row(Cf::s_meta, keys::meta_key(kShard, 0), "\x01");
  (void)*cache.get(*store_, kShard);
  (void)*cache.get(*store_, kShard);
  EXPECT_EQ(cache.builds(), 4u);
}

// Searches over cached lengths return what searches over the rows return, whatever was applied
// since the lengths were first read; a reader whose snapshot predates a change keeps its own view.
TEST_F(PostingStore, DoclenCacheFollowsTheAppliedIndex) {
  Bm25DoclenCache cache;
  auto both = [&](const char* text, size_t k = 10) {
    auto txn = store_->begin();
    StorePostingReader cached(txn, *store_, kShard, &cache);
    StorePostingReader plain(txn, *store_, kShard);
    const auto q = *query::parse(text, tok_);
    auto a = scorer::search(cached, 0, q, AllowAll(), k);
    auto b = scorer::search(plain, 0, q, AllowAll(), k);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << text;
    return *a;
  };
  ASSERT_TRUE(apply(1, episode(1, "cat dog")));
  ASSERT_TRUE(apply(2, episode(2, "cat cat bee ant")));
  EXPECT_THAT(both("cat"), ::testing::SizeIs(2));
  EXPECT_EQ(cache.builds(), 1u);
  both("cat dog");
  EXPECT_EQ(cache.builds(), 1u);

  auto old_txn = store_->begin();
  StorePostingReader old_reader(old_txn, *store_, kShard, &cache);
  // Lengths change (1 grows), a document goes away (2) and one arrives (3).
  ASSERT_TRUE(apply(1, episode(1, "cat dog emu fox gnu")));
  ASSERT_TRUE(apply(2, std::nullopt));
  ASSERT_TRUE(apply(3, episode(3, "cat")));
  EXPECT_THAT(both("cat"), ::testing::SizeIs(2));
  EXPECT_EQ(cache.builds(), 2u);
  // The older snapshot reads its own lengths and does not replace the newer ones.
  EXPECT_EQ(*old_reader.doclen(0, id(2)), 4u);
  EXPECT_EQ(*old_reader.doclen(0, id(3)), std::nullopt);
  EXPECT_EQ(cache.builds(), 3u);
  both("cat dog");
  EXPECT_EQ(cache.builds(), 3u);

  // A restricted search recounts its statistics from the cached lengths.
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(3), 0);
  const Bm25AllowedFilter only3(*bits.bitmap(AclTag::group(1)), bits);
  auto txn = store_->begin();
  StorePostingReader cached(txn, *store_, kShard, &cache);
  StorePostingReader plain(txn, *store_, kShard);
  const auto q = *query::parse("cat", tok_);
  EXPECT_EQ(*scorer::search(cached, 0, q, only3, 10), *scorer::search(plain, 0, q, only3, 10));

  // An applied index that is not 8 bytes is never trusted.
  put_row(Cf::s_meta, keys::meta_key(kShard, 0), "\x01");
  both("cat");
  both("cat");
  EXPECT_EQ(cache.builds(), 5u);
}

TEST_F(PostingStore, PostingCacheFollowsTheAppliedIndexAndItsBound) {
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  // Both caches against the rows themselves, through one snapshot. A search over one field walks
  // the lists laid out against the field's lengths.
  auto both = [&](Bm25PostingCache& cache, const char* text) {
    auto txn = store_->begin();
    StorePostingReader cached(txn, *store_, kShard, &lengths, &cache);
    StorePostingReader plain(txn, *store_, kShard);
    const auto q = *query::parse(text, tok_);
    auto a = scorer::search(cached, 0, q, AllowAll(), 10);
    auto b = scorer::search(plain, 0, q, AllowAll(), 10);
    EXPECT_TRUE(a && b);
    EXPECT_EQ(*a, *b) << text;
    return *a;
  };
  // A list by uuid through a cached reader, as a search over several fields takes it.
  auto by_uuid = [&](const char* term) {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, &lengths, &lists);
    return *r.shared_postings(0, term);
  };
  ASSERT_TRUE(apply(1, episode(1, "cat dog")));
  ASSERT_TRUE(apply(2, episode(2, "cat cat bee ant")));
  EXPECT_THAT(both(lists, "cat dog"), ::testing::SizeIs(2));
  EXPECT_EQ(lists.reads(), 2u);
  both(lists, "dog cat");
  EXPECT_EQ(lists.reads(), 2u);
  EXPECT_EQ(by_uuid("cat")->size(), 2u);
  EXPECT_EQ(lists.reads(), 3u);
  // A reader is offered, without a read, only the lists read at the applied index it sees.
  auto held = [&](const char* term) {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, &lengths, &lists);
    return r.held_postings(0, term);
  };
  ASSERT_NE(held("cat"), nullptr);
  EXPECT_EQ(held("cat")->size(), 2u);
  EXPECT_EQ(held("bee"), nullptr);
  EXPECT_EQ(lists.reads(), 3u);

  auto old_txn = store_->begin();
  StorePostingReader old_reader(old_txn, *store_, kShard, &lengths, &lists);
  // A posting goes (2), one changes (1) and one arrives (3): every list is read again.
  ASSERT_TRUE(apply(1, episode(1, "cat cat cat dog")));
  ASSERT_TRUE(apply(2, std::nullopt));
  ASSERT_TRUE(apply(3, episode(3, "cat")));
  EXPECT_EQ(held("cat"), nullptr);
  EXPECT_THAT(both(lists, "cat dog"), ::testing::SizeIs(2));
  EXPECT_EQ(lists.reads(), 5u);
  EXPECT_EQ(by_uuid("cat")->size(), 2u);
  EXPECT_EQ(lists.reads(), 6u);
  // The older snapshot reads its own lists and does not put them back over the newer ones.
  auto old_cat = old_reader.shared_postings(0, "cat");
  ASSERT_TRUE(old_cat);
  EXPECT_EQ((*old_cat)->size(), 2u);
  EXPECT_EQ((*old_cat)->at(1).doc, id(2));
  ASSERT_TRUE(old_reader.sorted_doclens(0).has_value());
  auto old_laid = old_reader.compact_postings(0, "cat");
  ASSERT_TRUE(old_laid && *old_laid);
  EXPECT_EQ((*old_laid)->size(), 2u);
  EXPECT_EQ(lists.reads(), 8u);
  both(lists, "cat");
  EXPECT_EQ(by_uuid("cat")->at(1).doc, id(3));
  EXPECT_EQ(lists.reads(), 8u);

  // Frequencies and corpus totals are kept beside the lists at their applied index: a new
  // document changes both, and the next search scores with the new ones.
  ASSERT_TRUE(apply(4, episode(4, "dog bee")));
  EXPECT_THAT(both(lists, "cat dog"), ::testing::SizeIs(3));
  EXPECT_EQ(lists.reads(), 10u);

  // A layout serves only the lengths it was laid out against: another length cache at the same
  // applied index lays the list out again.
  Bm25DoclenCache other_lengths;
  {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, &other_lengths, &lists);
    StorePostingReader plain(txn, *store_, kShard);
    const auto q = *query::parse("cat", tok_);
    EXPECT_EQ(*scorer::search(r, 0, q, AllowAll(), 10),
              *scorer::search(plain, 0, q, AllowAll(), 10));
  }
  EXPECT_EQ(lists.reads(), 11u);

  // A bound that holds one short list: a list that does not fit is served but never kept, and a
  // new list pushes out what no longer fits.
  const size_t two_postings = 2 * 3 * sizeof(uint32_t) + 64;
  Bm25PostingCache tiny(two_postings);
  both(tiny, "dog");
  EXPECT_EQ(tiny.reads(), 1u);
  both(tiny, "cat");  // two postings: fits, replaces "dog"
  both(tiny, "cat");
  EXPECT_EQ(tiny.reads(), 2u);
  EXPECT_LE(tiny.bytes(), two_postings);
  both(tiny, "dog");
  EXPECT_EQ(tiny.reads(), 3u);
  Bm25PostingCache none(0);
  both(none, "cat");
  both(none, "cat");
  EXPECT_EQ(none.reads(), 2u);
  EXPECT_EQ(none.bytes(), 0u);
}

// A list laid out as its rows are read equals one laid out from the list of postings: positions,
// frequencies (one of them past a one-byte varint), blocks, the frontier, and a posting whose
// document has no length row left out.
TEST_F(PostingStore, AListLaidOutAsItIsReadEqualsOneLaidOutFromItsPostings) {
  for (uint32_t n = 1; n <= 300; ++n) {
    std::string text = n % 3 == 0 ? "cat dog" : "cat";
    if (n == 77) {
      for (int i = 0; i < 200; ++i) text += " cat";
    }
    if (n % 50 == 0) text += " bee bee bee";
    ASSERT_TRUE(apply(n, episode(n, text)));
  }
  {
    auto txn = store_->begin();
    ASSERT_TRUE(txn.del(store_->cf(Cf::t_stat), keys::stat_doclen_key(kShard, 0, id(150))));
    ASSERT_TRUE(txn.commit());
  }
  // Laid out as the rows are read, and (a restricted search having read the plain list first)
  // from the plain list the cache holds, which reads nothing more.
  for (const bool plain_first : {false, true}) {
    Bm25DoclenCache lengths;
    Bm25PostingCache lists;
    auto txn = store_->begin();
    StorePostingReader cached(txn, *store_, kShard, &lengths, &lists);
    StorePostingReader plain(txn, *store_, kShard);
    auto table = cached.sorted_doclens(0);
    ASSERT_TRUE(table && *table);
    for (const char* term : {"cat", "dog", "bee", "ant"}) {
      std::vector<Posting> rows;
      ASSERT_TRUE(plain.read_postings(0, term, rows));
      const CompactPostings want = CompactPostings::lay_out(rows, **table);
      if (plain_first) {
        ASSERT_TRUE(cached.shared_postings(0, term));
      }
      const uint64_t reads = lists.reads();
      auto got = cached.compact_postings(0, term);
      ASSERT_TRUE(got && *got) << term;
      EXPECT_EQ(lists.reads(), plain_first ? reads : reads + 1) << term;
      EXPECT_EQ((*got)->ords, want.ords) << term;
      EXPECT_EQ((*got)->tfs, want.tfs) << term;
      EXPECT_EQ((*got)->dls, want.dls) << term;
      EXPECT_EQ((*got)->frontier, want.frontier) << term;
      EXPECT_EQ((*got)->block_max_tf, want.block_max_tf) << term;
      EXPECT_EQ((*got)->block_min_dl, want.block_min_dl) << term;
    }
  }
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  auto txn = store_->begin();
  StorePostingReader cached(txn, *store_, kShard, &lengths, &lists);
  StorePostingReader plain(txn, *store_, kShard);
  std::vector<Posting> cat;
  ASSERT_TRUE(plain.read_postings(0, "cat", cat));
  ASSERT_EQ(cat.size(), 300u);
  EXPECT_EQ(cat[76].tf, 201u);
  auto laid = cached.compact_postings(0, "cat");
  ASSERT_TRUE(laid && *laid);
  EXPECT_EQ((*laid)->size(), 299u);
  EXPECT_EQ((*laid)->block_max_tf.size(), 3u);
  EXPECT_EQ((*laid)->tfs[76], 201u);
}

TEST_F(PostingStore, AListCacheBoundFollowsTheMemoryBudget) {
  struct Case {
    uint64_t budget;
    size_t want;
  };
  for (const Case& c : {Case{0, Bm25PostingCache::kDefaultMaxBytes},
                        Case{uint64_t{256} << 20, Bm25PostingCache::kDefaultMaxBytes},
                        Case{uint64_t{10} << 30, size_t{1} << 30}}) {
    const storage::MemoryBudget budget{"test", c.budget, c.budget, c.budget / 2};
    EXPECT_EQ(Bm25PostingCache::bytes_for(budget), c.want) << c.budget;
  }
}

// Admits every document but the first.
class AllButOne final : public AclFilter {
 public:
  bool allows(const types::Uuid16& u) const override { return u != id(1); }
};

TEST_F(PostingStore, ARecountOverCachedListsFollowsTheAppliedIndex) {
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  const AllButOne filter;
  auto recount = [&](bool cached) {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, cached ? &lengths : nullptr,
                         cached ? &lists : nullptr);
    auto c = scorer::filtered_corpus_contribution(r, 0, {"cat", "dog"}, filter);
    EXPECT_TRUE(c.has_value());
    return *c;
  };
  ASSERT_TRUE(apply(1, episode(1, "cat dog")));
  ASSERT_TRUE(apply(2, episode(2, "cat bee")));
  EXPECT_EQ(recount(true), recount(false));
  EXPECT_EQ(recount(true).second.at("cat"), 1u);
  ASSERT_TRUE(apply(3, episode(3, "cat dog dog")));
  EXPECT_EQ(recount(true), recount(false));
  EXPECT_EQ(recount(true).second.at("cat"), 2u);
  EXPECT_EQ(recount(true).second.at("dog"), 1u);
}

// Searches under the engine's kept scope views (their documents and the statistics counted over
// them kept between searches) return what a search under bitmaps built afresh returns, for every
// scope, whatever was applied since: retags, new and deleted records, longer texts.
TEST_F(PostingStore, KeptScopeViewsAndTheirCountsEqualAFreshBuild) {
  Bm25ScopeCache scopes;
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  using Tags = std::optional<std::vector<AclTag>>;
  const std::vector<Tags> scope_list = {
      std::nullopt,
      std::vector<AclTag>{AclTag::group(1)},
      std::vector<AclTag>{AclTag::group(2), AclTag::content(3)},
      std::vector<AclTag>{AclTag::pack(4)},
      std::vector<AclTag>{AclTag::group(9)},  // no document was ever filed under it
  };
  const std::vector<std::string> queries = {"cat", "cat dog", "emu", "cat AND bee", "yak"};
  auto check = [&](const char* when) {
    const auto fresh = *build_bm25_scope_bitmaps(*store_, kShard);
    for (const Tags& tags : scope_list) {
      Roaring docs;
      if (tags) {
        for (const AclTag& t : *tags) {
          if (const Roaring* b = fresh.bitmap(t)) docs |= *b;
        }
      } else {
        docs = fresh.union_non_pack();
      }
      const Bm25AllowedFilter plain(docs, fresh);
      auto view = *scopes.view(*store_, kShard, tags);
      EXPECT_TRUE(view->allowed == docs) << when;
      const Bm25AllowedFilter kept = view->filter();
      for (const std::string& q : queries) {
        const auto parsed = *query::parse(q, tok_);
        // Twice over the kept view: the second search finds the counts of the first.
        for (int round = 0; round < 2; ++round) {
          auto txn = store_->begin();
          StorePostingReader cached(txn, *store_, kShard, &lengths, &lists);
          StorePostingReader rows(txn, *store_, kShard);
          auto a = scorer::search(cached, 0, parsed, kept, 10);
          auto b = scorer::search(rows, 0, parsed, plain, 10);
          ASSERT_TRUE(a && b) << when << " " << q;
          EXPECT_EQ(*a, *b) << when << " " << q;
          auto ca = scorer::filtered_corpus_contribution(cached, 0, {"cat", "dog", "zzz"}, kept);
          auto cb = scorer::filtered_corpus_contribution(rows, 0, {"cat", "dog", "zzz"}, plain);
          ASSERT_TRUE(ca && cb);
          EXPECT_EQ(*ca, *cb) << when << " " << q;
        }
      }
    }
  };
  ASSERT_TRUE(apply(1, episode(1, "cat dog", AclTag::group(1))));
  ASSERT_TRUE(apply(2, episode(2, "cat cat bee", AclTag::group(2))));
  ASSERT_TRUE(apply(3, episode(3, "dog emu", AclTag::content(3))));
  ASSERT_TRUE(apply(4, episode(4, "cat emu emu", AclTag::pack(4))));
  check("first");
  EXPECT_EQ(scopes.views_made(), scope_list.size());
  check("again");
  EXPECT_EQ(scopes.views_made(), scope_list.size());  // kept while nothing is applied

  // New text under the same tag: the views stay, the statistics under them are counted again.
  const auto before = *scopes.get(*store_, kShard);
  ASSERT_TRUE(apply(3, episode(3, "dog emu emu owl", AclTag::content(3))));
  check("new text");
  EXPECT_EQ(scopes.get(*store_, kShard)->get(), before.get());
  EXPECT_EQ(scopes.views_made(), scope_list.size());

  ASSERT_TRUE(apply(1, episode(1, "cat dog", AclTag::group(2))));  // retagged
  check("retag");
  EXPECT_EQ(scopes.views_made(), 2 * scope_list.size());
  ASSERT_TRUE(apply(5, episode(5, "cat yak", AclTag::group(1))));
  ASSERT_TRUE(apply(2, std::nullopt));
  ASSERT_TRUE(apply(3, episode(3, "dog emu cat fox gnu hen", AclTag::content(3))));
  check("new, deleted and longer");
}

// Kept counts are used only by readers of the applied index they were counted at.
TEST_F(PostingStore, KeptCountsAreTiedToTheAppliedIndex) {
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  ASSERT_TRUE(apply(1, episode(1, "cat dog", AclTag::group(1))));
  ASSERT_TRUE(apply(2, episode(2, "cat", AclTag::group(1))));
  Bm25ScopeCache scopes;
  auto view = *scopes.view(*store_, kShard, std::nullopt);
  const Bm25AllowedFilter kept = view->filter();
  auto contribution = [&] {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, &lengths, &lists);
    return *scorer::filtered_corpus_contribution(r, 0, {"cat"}, kept);
  };
  const auto counted = contribution();
  EXPECT_EQ(counted.first, (CorpusSummary{2, 3}));
  EXPECT_EQ(counted.second.at("cat"), 2u);
  // Planted counts at the current index are what a reader there takes...
  view->counts.keep_corpus(2, 0, CorpusSummary{7, 70});
  view->counts.keep_df(2, 0, "cat", 5);
  EXPECT_EQ(contribution().first, (CorpusSummary{7, 70}));
  EXPECT_EQ(contribution().second.at("cat"), 5u);
  // ...and counts of an older index never replace them.
  view->counts.keep_corpus(1, 0, CorpusSummary{1, 1});
  EXPECT_EQ(contribution().first, (CorpusSummary{7, 70}));
  // Once another batch is applied, readers count again over the same filter.
  ASSERT_TRUE(apply(3, episode(3, "owl", AclTag::group(2))));
  EXPECT_EQ(contribution().first, (CorpusSummary{2, 3}));
  EXPECT_EQ(contribution().second.at("cat"), 2u);
  EXPECT_EQ(view->counts.corpus(2, 0), std::nullopt);
  EXPECT_EQ(view->counts.corpus(3, 0), (CorpusSummary{2, 3}));
}

TEST_F(PostingStore, ScopeViewsKeepTheMostRecentlyUsed) {
  ASSERT_TRUE(apply(1, episode(1, "cat", AclTag::group(1))));
  Bm25ScopeCache scopes;
  auto first = *scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(0)});
  for (uint64_t g = 1; g < Bm25ScopeCache::kMaxViews; ++g) {
    (void)*scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(g)});
  }
  EXPECT_EQ(scopes.views_made(), Bm25ScopeCache::kMaxViews);
  // The first is used again, so the next new one pushes out the second.
  EXPECT_EQ(scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(0)})->get(),
            first.get());
  (void)*scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(1000)});
  EXPECT_EQ(scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(0)})->get(),
            first.get());
  const uint64_t made = scopes.views_made();
  (void)*scopes.view(*store_, kShard, std::vector<AclTag>{AclTag::group(1)});
  EXPECT_EQ(scopes.views_made(), made + 1);
}

TEST_F(PostingStore, AFullPostingCacheLetsTheLeastRecentlyUsedListsGo) {
  ASSERT_TRUE(apply(1, episode(1, "ant bee")));
  ASSERT_TRUE(apply(2, episode(2, "cow doe elk")));
  Bm25DoclenCache lengths;
  // Four one-posting lists fill it.
  Bm25PostingCache cache(4 * (3 * sizeof(uint32_t) + 64));
  auto search = [&](const char* term) {
    auto txn = store_->begin();
    StorePostingReader r(txn, *store_, kShard, &lengths, &cache);
    auto hits = scorer::search(r, 0, *query::parse(term, tok_), AllowAll(), 10);
    ASSERT_TRUE(hits.has_value());
    EXPECT_THAT(*hits, ::testing::SizeIs(1)) << term;
  };
  for (const char* term : {"ant", "bee", "cow", "doe", "ant"}) search(term);
  EXPECT_EQ(cache.reads(), 4u);
  // A fifth pushes out the two least recently used ("bee", "cow"), not "ant".
  search("elk");
  EXPECT_EQ(cache.reads(), 5u);
  for (const char* term : {"ant", "doe", "elk"}) search(term);
  EXPECT_EQ(cache.reads(), 5u);
  search("bee");
  EXPECT_EQ(cache.reads(), 6u);
}

TEST_F(PostingStore, DamagedRowsEndTheSearch) {
  ASSERT_TRUE(apply(1, episode(1, "cat dog")));
  ASSERT_TRUE(apply(2, episode(2, "cat")));
  struct Case {
    Cf cf;
    std::string key;
    std::string value;
    const char* query;
    bool allow_all;
    const char* error;
  };
  const std::vector<Case> cases = {
      {Cf::t_post, keys::post_key(kShard, 0, "cat", id(2)), "\xff", "cat", true,
       "malformed t_post varint"},
      {Cf::t_stat, keys::stat_corpus_key(kShard, 0), "\x01", "cat", true,
       "malformed t_stat corpus"},
      {Cf::t_stat, keys::stat_df_key(kShard, 0, "cat"), "\x80", "cat", true,
       "malformed t_stat varint"},
      {Cf::t_stat, keys::stat_doclen_key(kShard, 0, id(2)), "\x80", "cat", false,
       "malformed t_stat doclen varint"},
      {Cf::t_stat, keys::stat_doclen_prefix(kShard, 0) + "short", "\x01", "cat", false,
       "malformed t_stat doclen key uuid"},
  };
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(1), 0);
  bits.insert(AclTag::group(1), id(2), 1);
  const Bm25AllowedFilter restricted(*bits.bitmap(AclTag::group(1)), bits);
  for (const Case& c : cases) {
    const auto saved = row(c.cf, c.key);
    put_row(c.cf, c.key, c.value);
    auto r = c.allow_all ? search(c.query, AllowAll()) : search(c.query, restricted);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error().display(), c.error);
    auto txn = store_->begin();
    if (saved) {
      ASSERT_TRUE(txn.put(store_->cf(c.cf), c.key, *saved));
    } else {
      ASSERT_TRUE(txn.del(store_->cf(c.cf), c.key));
    }
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(search("cat", restricted)->size(), 2u);
}

// The store's rows read back exactly as written: searches over the store and over the same rows
// held in memory agree, result for result.
TEST_F(PostingStore, StoreReaderAgreesWithTheRowsItWasGiven) {
  testutil::MemoryRows memory;
  std::mt19937_64 rng(7);
  const std::vector<std::string> words = {"ant", "bee", "cat", "dog", "emu", "fox", "gnu", "yak"};
  for (uint32_t n = 1; n <= 120; ++n) {
    std::string text;
    for (size_t i = rng() % 9; i > 0; --i) text += words[rng() % (1 + rng() % words.size())] + " ";
    const auto rec = episode(n, text);
    ASSERT_TRUE(apply(n, rec));
    postings::maintain(memory, id(n), std::nullopt, DocRef(&rec), tok_);
  }
  for (const char* q : {"cat", "ant yak", "bee AND cat", "dog emu fox gnu", "ant bee cat dog"}) {
    const auto parsed = *query::parse(q, tok_);
    EXPECT_EQ(*search(q, AllowAll(), 7), *scorer::search(memory, 0, parsed, AllowAll(), 7)) << q;
  }
}

// An install puts the image's applied marker among its first rows and commits the full-text rows
// after it in several transactions: a search in between reads the image's applied index over part
// of its lengths, lists, statistics and doc ids. Nothing read then may be kept under that index,
// or every search after the install would go on answering from it.
TEST_F(PostingStore, CachesKeepNothingReadWhileAnImageIsImported) {
  // The image: enough documents that the first commit of the import ends inside their
  // statistics rows.
  constexpr uint32_t kDocs = 2200;
  constexpr uint64_t kImageIndex = 9;
  common::TempDir source_dir;
  ::testing::internal::CaptureStderr();
  auto source = storage::Store::open(source_dir.sub("data"),
                                     storage::MemoryBudget{"test", 0, 0, 64 << 20});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(source) << source.error().display();
  {
    auto txn = (*source)->begin();
    for (uint32_t n = 1; n <= kDocs; ++n) {
      const auto rec = episode(n, fmt::format("cat dog w{} {}", n, n % 3 ? "cat" : "emu"),
                               n % 2 ? AclTag::group(1) : AclTag::group(2));
      ASSERT_TRUE(maintain_postings(txn, **source, kShard, id(n), std::nullopt, DocRef(&rec),
                                    tok_));
      ASSERT_TRUE(txn.put((*source)->cf(Cf::g_node), keys::node_key(kShard, id(n)),
                          proto::encode_canonical(rec)));
    }
    std::string le(8, '\0');
    le[0] = static_cast<char>(kImageIndex);
    ASSERT_TRUE(txn.put((*source)->cf(Cf::s_meta), keys::meta_key(kShard, 0), le));
    ASSERT_TRUE(txn.commit());
  }
  auto image = graph::snapshot::export_shard(**source, kShard);
  ASSERT_TRUE(image) << image.error().display();

  // The lagging replica, with caches in use before the install.
  ASSERT_TRUE(apply(1, episode(1, "cat")));
  ASSERT_TRUE(apply(2, episode(2, "dog cat")));
  Bm25DoclenCache lengths;
  Bm25PostingCache lists;
  Bm25ScopeCache scopes;
  Bm25LiveScopes live(kShard);
  const std::vector<std::string> queries = {"cat", "cat emu", "dog w7", "w2199 cat"};
  auto cached_search = [&](tulmdb::Txn& txn, const std::string& text) {
    StorePostingReader cached(txn, *store_, kShard, &lengths, &lists);
    return scorer::search(cached, 0, *query::parse(text, tok_), AllowAll(), 10);
  };
  auto search_all = [&] {
    auto txn = store_->begin();
    for (const auto& q : queries) (void)cached_search(txn, q);
    (void)scopes.get(*store_, kShard);
    (void)live.view(txn, *store_, std::nullopt);
  };
  search_all();

  std::optional<tulmdb::Txn> during;
  size_t partial_lengths = kDocs;
  auto imported = graph::snapshot::import_shard(*store_, kShard, *image, [&](uint64_t) {
    if (during) return;
    during.emplace(store_->begin());
    auto marker = during->get(store_->cf(Cf::s_meta), keys::meta_key(kShard, 0));
    ASSERT_TRUE(marker);
    ASSERT_EQ(static_cast<uint8_t>((*marker)[0]), kImageIndex);
    std::vector<Posting> seen;
    StorePostingReader plain(*during, *store_, kShard);
    ASSERT_TRUE(plain.read_doclens(0, seen));
    partial_lengths = seen.size();
    search_all();
  });
  ASSERT_TRUE(imported) << imported.error().display();
  // The fixture shows the fault only when the cut fell between the marker and the last length.
  ASSERT_TRUE(during);
  ASSERT_LT(partial_lengths, kDocs);

  // The install is reported once it is in (the kept bitmaps go), but a search whose snapshot was
  // taken during it may still ask for its view afterwards.
  live.reset(*store_);
  ASSERT_TRUE(live.view(*during, *store_, std::nullopt));
  during.reset();

  auto txn = store_->begin();
  for (const auto& q : queries) {
    StorePostingReader plain(txn, *store_, kShard);
    auto want = scorer::search(plain, 0, *query::parse(q, tok_), AllowAll(), 10);
    ASSERT_TRUE(want) << want.error().display();
    auto got = cached_search(txn, q);
    ASSERT_TRUE(got) << q << ": " << got.error().display();
    EXPECT_EQ(*got, *want) << q;
  }
  const auto direct = *build_bm25_scope_bitmaps(*store_, kShard);
  ASSERT_EQ(direct.doc_ids().size(), kDocs);
  EXPECT_EQ((*scopes.get(*store_, kShard))->doc_ids(), direct.doc_ids());
  auto view = live.view(txn, *store_, std::nullopt);
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)->bitmaps->doc_ids(), direct.doc_ids());
}

}  // namespace
}  // namespace kelvarin::index::bm25
