/*
 * Checks the projection of stored nodes, edges and property values into pack records, down to the
 * exact error texts. Inputs are built in memory: `attrs` makes an attribute map, `nested` a value
 * of known depth, and `outcome` folds a result into one string so that success and failure compare
 * alike. The node and edge tests first project a complete record field by field, then spoil it to
 * show which fault is reported. The node test keeps changing one record, so its steps depend on
 * their order; the edge test spoils a new copy for each case.
 */
#include "graph/pack_record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "graph/testutil/store_fixture.h"
#include "proto/testutil/pvalue.h"

namespace kelvarin::graph::pack_export {
namespace {

using proto::testutil::flag;
using proto::testutil::num;
using proto::testutil::str;
using proto::testutil::ts;

using testing::B;
using testing::U;

// A value nested `depth` levels deep counting itself (1 = a plain scalar).
v1::PValue nested(int depth) {
  // The scalar is level 1 and each turn of the loop adds one list around it: `nested(3)` loops for
  // i = 1 and 2 and gives a list holding a list holding 1. A depth below 1 still gives the plain
  // scalar.
  v1::PValue v = num(1);
  for (int i = 1; i < depth; ++i) {
    v1::PValue outer;
    *outer.mutable_list_value()->add_items() = std::move(v);
    // `v` was moved from on the line above and holds nothing dependable until this assignment; the
    // next turn wraps it again.
    v = std::move(outer);
  }
  return v;
}

// A key given twice keeps its last value, since each pair is assigned over what the map holds. The
// values are copied because the elements of an initializer list are const.
Attributes attrs(std::initializer_list<std::pair<std::string, v1::PValue>> kv) {
  Attributes a;
  for (const auto& [k, v] : kv) a[k] = v;
  return a;
}

// The error's display text, or "ok".
template <typename T>
std::string outcome(const PackResult<T>& r) {
  // Says nothing of the projected value on success, so it suits checks of whether and how a call
  // fails; the value itself has to be compared separately.
  return r ? "ok" : r.error().display();
}

TEST(PackError, TextsOfEveryKind) {
  // The length is passed because the first byte is zero: built from the literal alone, the string
  // would end there and be empty. The error texts print such an id as unsigned decimal bytes, so
  // 0x11 shows as 17 and 0xff as 255.
  const std::string id("\x00\x11\xff", 3);
  struct Case {
    PackExportError e;
    // Null where the expected text embeds the codec error's own text; the loop below then builds
    // it from that error instead of repeating its wording here.
    const char* want;
  };
  const Case cases[] = {
      {PackExportError::graph_failure(GraphError::malformed("pack node scan")),
       "malformed data: pack node scan"},
      {PackExportError::invalid_protobuf(proto::CodecError(proto::CodecError::Kind::Truncated)),
       nullptr},
      {PackExportError::invalid_field("edge.src"), "stored record has an invalid edge.src"},
      {PackExportError::schema_id_not_found("edge type", 9),
       "stored record references unknown schema edge type id 9"},
      {PackExportError::scope_leak(id),
       "selected record crosses the authorized pack scope at "
       "[0, 17, 255]"},
      {PackExportError::duplicate_local_id(id), "duplicate pack-local id [0, 17, 255]"},
      {PackExportError::evidence_without_license(id),
       "evidence [0, 17, 255] has no explicit SPDX license"},
      {PackExportError::evidence_not_authorized(id),
       "selected evidence [0, 17, 255] is not an authorized citation"},
      {PackExportError::invalid_filter("title"), "invalid export filter title"},
      {PackExportError::limit_exceeded("scan_rows", 11, 10),
       "pack export limit exceeded for scan_rows: observed 11, limit 10"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(c.e.display(), c.want);
    } else {
      EXPECT_EQ(c.e.display(), "invalid stored protobuf: " +
                                   proto::CodecError(proto::CodecError::Kind::Truncated).display());
    }
  }
}

TEST(PackRecord, LocalIdIsTheInstalledIdOrTheOwnUuid) {
  // 32 digits for 16 bytes. The last pair is FF rather than 0F, so the decoding is also tried on a
  // byte with its high bit set, and the letters A to F are there to be tried in both cases.
  const std::string hex_upper = "000102030405060708090A0B0C0D0EFF";
  const std::string decoded("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\xff", 16);
  const std::string own = B(U(5));
  struct Case {
    const char* what;
    std::string uuid;
    Attributes attributes;
    std::string want;  // the id, or the error text
  };
  // Wrong length, a non-hex digit and a value of another kind all give this one text; none of them
  // falls back to the record's uuid, although `own` is valid in those rows.
  const std::string bad = "stored record has an invalid kelvapack.local_id";
  const Case cases[] = {
      {"upper-case digits", own, attrs({{"kelvapack.local_id", str(hex_upper)}}), decoded},
      {"lower-case digits", own,
       attrs({{"kelvapack.local_id", str("000102030405060708090a0b0c0d0eff")}}), decoded},
      {"the attribute wins over a bad uuid", "short",
       attrs({{"kelvapack.local_id", str(hex_upper)}}), decoded},
      {"30 digits", own, attrs({{"kelvapack.local_id", str(hex_upper.substr(2))}}), bad},
      {"34 digits", own, attrs({{"kelvapack.local_id", str(hex_upper + "00")}}), bad},
      {"odd length", own, attrs({{"kelvapack.local_id", str(hex_upper + "0")}}), bad},
      {"a g among them", own,
       attrs({{"kelvapack.local_id", str("g00102030405060708090a0b0c0d0eff")}}), bad},
      {"not a string", own, attrs({{"kelvapack.local_id", num(7)}}), bad},
      {"native", own, {}, own},
      {"native, 15-byte uuid", own.substr(1), {}, "stored record has an invalid uuid"},
  };
  for (const auto& c : cases) {
    auto r = local_id(c.uuid, c.attributes);
    // The id and the error text share one column: a row that wants 16 raw bytes fails with a
    // readable message when an error comes back, and a row that wants an error fails when an id
    // does.
    EXPECT_EQ(r ? *r : r.error().display(), c.want) << c.what;
  }
}

TEST(PackRecord, PortablePropertiesLeaveInternalKeysBehind) {
  // The near misses matter as much as the internal keys. "acl_tags" is kept although "acl_tag" is
  // not, so that name must match whole. "origin_" is dropped with nothing after it, so it works as
  // a prefix, while "citation" and "authored" are kept because they lack the dot or underscore
  // that ends theirs.
  const std::pair<const char*, bool> cases[] = {
      {"acl_tag", false},
      {"group_id", false},
      {"dst_shard", false},
      {"routing_epoch", false},
      {"kelvapack.local_id", false},
      {"name_embedding", false},
      {"embedding", false},
      {"citation.title", false},
      {"evidence.content", false},
      {"origin_actor_id", false},
      {"origin_", false},
      {"authored_tx_at_us", false},
      {"routing", true},
      {"x", true},
      {"acl_tags", true},
      {"citation", true},
      {"content", true},
      {"authored", true},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(portable_property(key), want) << key;
}

TEST(PackRecord, ValuesProjectKindByKind) {
  {
    v1::PValue null;
    // Null is a kind of its own that has to be set. A value with no kind set is not null but an
    // error, as the default `PValue` further down shows.
    null.set_null_value(true);
    auto p = project_value(null, 1, 64);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->has_null_value());
    EXPECT_TRUE(p->null_value());
  }
  EXPECT_TRUE(project_value(flag(true), 1, 64)->bool_value());
  EXPECT_EQ(project_value(num(-9), 1, 64)->int_value(), -9);
  EXPECT_EQ(project_value(ts(1700), 1, 64)->timestamp_us(), 1700);
  EXPECT_EQ(project_value(str("hé"), 1, 64)->string_value(), "hé");
  {
    // Float bits are copied unchanged, a NaN payload and a negative zero included.
    const uint64_t bits[] = {0x7ff8000000000123ull, 0x8000000000000000ull};
    for (uint64_t b : bits) {
      double d;
      std::memcpy(&d, &b, 8);
      v1::PValue v;
      v.set_float_value(d);
      auto p = project_value(v, 1, 64);
      ASSERT_TRUE(p);
      ASSERT_TRUE(p->has_float_value());
      const double out = p->float_value();
      uint64_t got;
      std::memcpy(&got, &out, 8);
      // Compared as integers because doubles would mislead both ways: a NaN is unequal even to
      // itself, so a right copy would fail, and -0.0 equals 0.0, so a lost sign would pass.
      EXPECT_EQ(got, b);
    }
  }
  {
    // Map entries come out in key order, nested keys unfiltered; list items in order.
    v1::PValue m;
    auto& e = *m.mutable_map_value()->mutable_entries();
    // Inserted out of order, each value repeating its key so that a value paired with the wrong
    // key would show. "acl_tag" is dropped as a top-level property but has to survive here, inside
    // a value.
    for (const char* k : {"zeta", "acl_tag", "mid", "b", "a_embedding"}) e[k] = str(k);
    v1::PValue l;
    *l.mutable_list_value()->add_items() = num(3);
    *l.mutable_list_value()->add_items() = m;
    *l.mutable_list_value()->add_items() = num(1);
    auto p = project_value(l, 1, 64);
    ASSERT_TRUE(p) << p.error().display();
    ASSERT_EQ(p->list_value().items_size(), 3);
    EXPECT_EQ(p->list_value().items(0).int_value(), 3);
    EXPECT_EQ(p->list_value().items(2).int_value(), 1);
    const auto& obj = p->list_value().items(1).object_value();
    std::vector<std::string> keys;
    for (const auto& entry : obj.entries()) {
      keys.push_back(entry.key());
      EXPECT_EQ(entry.value().string_value(), entry.key());
    }
    // Byte order, not dictionary order: "a_embedding" comes before "acl_tag" because the
    // underscore (0x5f) sorts below "c" (0x63).
    EXPECT_EQ(keys, (std::vector<std::string>{"a_embedding", "acl_tag", "b", "mid", "zeta"}));
  }
  EXPECT_EQ(outcome(project_value(v1::PValue(), 1, 64)),
            "stored record has an invalid property.value");
  // An empty item deep inside fails the whole value.
  v1::PValue with_empty;
  // Appends an item and sets no kind on it, so the list itself is well formed and only its item is
  // at fault.
  with_empty.mutable_list_value()->add_items();
  EXPECT_EQ(outcome(project_value(with_empty, 1, 64)),
            "stored record has an invalid property.value");
}

TEST(PackRecord, ValueDepthLimit) {
  // The limit is inclusive. `nested(64)` is 63 lists around a scalar, which puts the scalar at
  // depth 64; one more list puts it at 65, and that is the depth the error reports as observed.
  EXPECT_EQ(outcome(project_value(nested(64), 1, 64)), "ok");
  EXPECT_EQ(outcome(project_value(nested(65), 1, 64)),
            "pack export limit exceeded for stored_value_depth: observed 65, limit 64");
  // The test comes before the kind is looked at.
  EXPECT_EQ(outcome(project_value(v1::PValue(), 65, 64)),
            "pack export limit exceeded for stored_value_depth: observed 65, limit 64");
}

TEST(PackRecord, AttributeReaders) {
  const Attributes a = attrs({{"i", num(-4)},
                              {"t", ts(99)},
                              {"s", str("text")},
                              {"b", flag(true)},
                              {"origin_actor_id", str("did:key:abc")}});
  EXPECT_EQ(int_attribute(a, "i"), -4);
  EXPECT_EQ(int_attribute(a, "t"), 99);
  EXPECT_EQ(int_attribute(a, "s"), std::nullopt);
  EXPECT_EQ(int_attribute(a, "missing"), std::nullopt);
  EXPECT_EQ(string_attribute(a), "did:key:abc");
  EXPECT_EQ(string_attribute(attrs({{"origin_actor_id", num(1)}})), std::nullopt);
  EXPECT_EQ(*strict_string_attribute(a, "s"), "text");
  // The outer result is a success that holds an empty optional: a missing key is no error. A key
  // present with another kind is one, as the next line shows, whereas `string_attribute` gives
  // nothing in both cases.
  EXPECT_EQ(*strict_string_attribute(a, "missing"), std::nullopt);
  EXPECT_EQ(outcome(strict_string_attribute(a, "b")), "stored record has an invalid b");

  // Covers each way to text: a string unchanged, an int with its sign, a timestamp in decimal. A
  // bool and a value without a kind give empty text, the same as the missing attribute below, so a
  // caller can't tell these apart.
  const std::pair<v1::PValue, const char*> classes[] = {
      {str("agent"), "agent"}, {num(2), "2"},      {num(-17), "-17"}, {ts(5), "5"},
      {flag(true), ""},        {v1::PValue(), ""},
  };
  for (const auto& [v, want] : classes) {
    EXPECT_EQ(source_class(attrs({{"origin_source_class", v}})), want);
  }
  EXPECT_EQ(source_class({}), "");
}

TEST(PackRecord, NodeProjection) {
  // The seeded registry supplies the names expected below: label 1 is Entity and 3 is Community.
  // It has no label 77, which a later step relies on.
  const auto registry = SchemaRegistry::seeded();
  v1::NodeRecord n;
  n.set_uuid(B(U(0x21)));
  // Added as 3 and then 1, so the expected Community, Entity shows that names follow the record's
  // order and not ascending ids.
  n.add_labels(3);  // Community
  n.add_labels(1);  // Entity
  n.set_name("Acme");
  n.set_summary("A company");
  n.set_group_id("g");
  n.set_acl_tag(std::string(9, '\0'));
  n.set_created_at_us(123);
  // A reference into the node's own map: every later change through `a` changes `n`, and the next
  // `project_node` sees it.
  auto& a = *n.mutable_attributes();
  for (const char* k : {"acl_tag", "name_embedding", "citation.title", "origin_actor_id",
                        "authored_tx_at_us", "kelvapack.local_id", "routing", "x"}) {
    // Every key first gets its own name as a string; the lines below overwrite those whose kind or
    // content matters. For "kelvapack.local_id" this is needed, as its own name is no 32-digit id
    // and would fail the projection.
    a[k] = str(k);
  }
  a["origin_actor_id"] = str("did:key:z6Mk");
  a["authored_tx_at_us"] = ts(777);
  a["origin_source_class"] = num(2);
  a["kelvapack.local_id"] = str("ffffffffffffffffffffffffffffff01");

  auto p = project_node(n, registry, {});
  ASSERT_TRUE(p) << p.error().display();
  EXPECT_EQ(p->local_id(), std::string(15, '\xff') + "\x01");
  EXPECT_EQ(std::vector<std::string>(p->labels().begin(), p->labels().end()),
            (std::vector<std::string>{"Community", "Entity"}));
  EXPECT_EQ(p->name(), "Acme");
  EXPECT_EQ(p->summary(), "A company");
  // Nine attributes went in and two come out. The other seven are internal; of these, the actor,
  // the source class, the authored time and the local id reach the pack through fields of their
  // own.
  ASSERT_EQ(p->properties_size(), 2);
  EXPECT_EQ(p->properties(0).key(), "routing");
  EXPECT_EQ(p->properties(1).key(), "x");
  EXPECT_EQ(p->created_at_us(), 123);
  EXPECT_EQ(p->citation_ids_size(), 0);
  EXPECT_EQ(p->original_source_class(), "2");
  EXPECT_EQ(p->original_actor(), "did:key:z6Mk");
  ASSERT_TRUE(p->has_authored_tx_at_us());
  EXPECT_EQ(p->authored_tx_at_us(), 777);

  // Absent or wrongly kinded provenance stays empty.
  a["authored_tx_at_us"] = str("yesterday");
  a["origin_actor_id"] = num(1);
  p = project_node(n, registry, {});
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->has_authored_tx_at_us());
  EXPECT_EQ(p->original_actor(), "");

  // Labels are named before anything else is looked at.
  n.add_labels(77);
  // The node now has two faults, an unknown label and a malformed local id, and the label's is the
  // one reported. Removing the label then uncovers the other, which proves the order.
  a["kelvapack.local_id"] = str("bad");
  EXPECT_EQ(outcome(project_node(n, registry, {})),
            "stored record references unknown schema label id 77");
  n.mutable_labels()->RemoveLast();
  EXPECT_EQ(outcome(project_node(n, registry, {})),
            "stored record has an invalid kelvapack.local_id");
  a.erase("kelvapack.local_id");
  // The malformed id had to go first, since it would be reported before any property is projected.
  // The value is three levels deep against a limit of 2, so its innermost scalar is the one
  // refused.
  a["deep"] = nested(3);
  EXPECT_EQ(outcome(project_node(n, registry, ProjectionContext{2})),
            "pack export limit exceeded for stored_value_depth: observed 3, limit 2");
}

TEST(PackRecord, EdgeProjection) {
  const auto registry = SchemaRegistry::seeded();
  // `ep1` sorts after `ep2` on purpose. The citation map is ordered by uuid and would give C2, C1,
  // so the expected C1, C2 can only come from walking the record's episodes.
  const auto src = U(0x31), dst = U(0x32), ep1 = U(0x41), ep2 = U(0x40);
  v1::EdgeRecord e;
  e.set_edge_uuid(B(U(0x51)));
  e.set_etype(1);  // RELATES_TO
  e.set_src(B(src));
  e.set_dst(B(dst));
  e.set_name("WORKS_AT");
  e.set_fact("Ann works at Acme");
  e.set_group_id("g");
  // Only the created and valid times are set. The expired and invalid times stay unset so that the
  // test can see their absence carried over instead of turned into a zero.
  e.set_t_created_us(10);
  e.set_t_valid_us(20);
  e.set_dst_shard(3);
  e.set_routing_epoch(4);
  e.add_episodes(B(ep1));
  e.add_episodes(B(ep2));
  auto& a = *e.mutable_attributes();
  a["weight"] = num(3);
  // One authored bound is an int and the other a timestamp, as both kinds are accepted for a time.
  a["authored_tx_start_us"] = num(5);
  a["authored_tx_end_us"] = ts(6);
  a["origin_source_class"] = str("human");
  a["origin_actor_id"] = str("did:key:ann");
  // These ids are short texts, not 16 bytes, and are expected back unchanged: the edge takes
  // whatever the maps hold for its endpoints and episodes without checking the length.
  const LocalIds node_ids = {{src, "S-local"}, {dst, "D-local"}};
  const LocalIds citation_ids = {{ep1, "C1"}, {ep2, "C2"}};

  auto p = project_edge(e, registry, node_ids, citation_ids, {});
  ASSERT_TRUE(p) << p.error().display();
  // The edge carries no "kelvapack.local_id" attribute, so its own uuid serves as the id.
  EXPECT_EQ(p->local_id(), B(U(0x51)));
  EXPECT_EQ(p->source_local_id(), "S-local");
  EXPECT_EQ(p->target_local_id(), "D-local");
  EXPECT_EQ(p->edge_type(), "RELATES_TO");
  EXPECT_EQ(p->name(), "WORKS_AT");
  EXPECT_EQ(p->fact(), "Ann works at Acme");
  EXPECT_EQ(std::vector<std::string>(p->citation_ids().begin(), p->citation_ids().end()),
            (std::vector<std::string>{"C1", "C2"}));  // record order
  ASSERT_EQ(p->properties_size(), 1);
  EXPECT_EQ(p->properties(0).key(), "weight");
  EXPECT_EQ(p->created_at_us(), 10);
  EXPECT_TRUE(p->has_valid_at_us());
  EXPECT_EQ(p->valid_at_us(), 20);
  EXPECT_FALSE(p->has_expired_at_us());
  EXPECT_FALSE(p->has_invalid_at_us());
  EXPECT_EQ(p->original_source_class(), "human");
  EXPECT_EQ(p->original_actor(), "did:key:ann");
  EXPECT_EQ(p->authored_tx_start_us(), 5);
  EXPECT_EQ(p->authored_tx_end_us(), 6);

  struct Case {
    const char* what;
    std::function<void(v1::EdgeRecord&)> change;
    std::string want;
  };
  // The kind of error depends on what is missing. A uuid of the wrong length is an invalid field,
  // a well-formed `dst` absent from `node_ids` is a scope error naming that uuid (0x77 prints as
  // 119), and an episode absent from `citation_ids` is an invalid field again.
  const Case cases[] = {
      {"short src", [](v1::EdgeRecord& r) { r.set_src("x"); },
       "stored record has an invalid edge.src"},
      {"short dst", [](v1::EdgeRecord& r) { r.set_dst("x"); },
       "stored record has an invalid edge.dst"},
      {"episode without citation", [](v1::EdgeRecord& r) { r.add_episodes(B(U(0x99))); },
       "stored record has an invalid edge.episodes"},
      {"short episode", [](v1::EdgeRecord& r) { r.add_episodes("abc"); },
       "stored record has an invalid edge.episodes"},
      {"dst without node id", [](v1::EdgeRecord& r) { r.set_dst(B(U(0x77))); },
       "selected record crosses the authorized pack scope at [0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 119]"},
      {"unknown edge type", [](v1::EdgeRecord& r) { r.set_etype(9); },
       "stored record references unknown schema edge type id 9"},
      {"bad local id before the endpoints",
       [](v1::EdgeRecord& r) {
         // Unknown to `node_ids`, so this alone would give the scope error; the bad local id set
         // next to it has to be reported instead.
         r.set_dst(B(U(0x77)));
         (*r.mutable_attributes())["kelvapack.local_id"] = num(1);
       },
       "stored record has an invalid kelvapack.local_id"},
  };
  for (const auto& c : cases) {
    // A new copy for each case, so that no fault carries over into the next one and hides its
    // error.
    v1::EdgeRecord changed = e;
    c.change(changed);
    EXPECT_EQ(outcome(project_edge(changed, registry, node_ids, citation_ids, {})), c.want)
        << c.what;
  }
}

TEST(PackRecord, FilterValuesAreChecked) {
  v1::PackValue scalar;
  scalar.set_string_value("x");
  EXPECT_TRUE(validate_pack_value(scalar, 1, 64));
  // A value without a kind is named "value" when it stands alone; inside an object it is named by
  // its entry's key, as "hollow" is below.
  EXPECT_EQ(validate_pack_value(v1::PackValue(), 1, 64).error().display(),
            "invalid export filter value");
  v1::PackValue obj;
  auto* ok = obj.mutable_object_value()->add_entries();
  ok->set_key("fine");
  ok->mutable_value()->set_int_value(1);
  // Has a key but no value. It follows a sound entry, so the check has to go on past the first one
  // to find it.
  obj.mutable_object_value()->add_entries()->set_key("hollow");
  EXPECT_EQ(validate_pack_value(obj, 1, 64).error().display(), "invalid export filter hollow");
  v1::PackValue deep = scalar;
  // Runs twice, for i = 1 and 2, which gives a list in a list around the scalar: depth 3, accepted
  // at limit 3 and refused at limit 2.
  for (int i = 1; i < 3; ++i) {
    v1::PackValue outer;
    *outer.mutable_list_value()->add_items() = deep;
    deep = outer;
  }
  EXPECT_TRUE(validate_pack_value(deep, 1, 3));
  // Same rule as for stored values but reported as `filter_value_depth`, which tells a caller's
  // own filter from data in the store.
  EXPECT_EQ(validate_pack_value(deep, 1, 2).error().display(),
            "pack export limit exceeded for filter_value_depth: observed 3, limit 2");
}

}  // namespace
}  // namespace kelvarin::graph::pack_export
