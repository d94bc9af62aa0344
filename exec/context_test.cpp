#include "exec/context.h"

#include <gtest/gtest.h>

#include "exec/overlay.h"
#include "exec/row.h"
#include "exec/testutil/exec_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

std::string tag_bytes(types::AclTag t) {
  auto b = t.to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(AclScope, Admission) {
  const std::string group = tag_bytes(types::AclTag::group(1));
  const std::string content = tag_bytes(types::AclTag::content(2));
  const std::string pack = tag_bytes(types::AclTag::pack(3));
  const std::string unknown_kind = std::string("\x07") + std::string(8, '\0');
  const auto tags = AclScope::of_tags({types::AclTag::pack(3), types::AclTag::group(9)});
  struct Case {
    std::string bytes;
    bool all, non_pack, listed;
  };
  const std::vector<Case> cases = {
      {group, true, true, false},
      {content, true, true, false},
      {pack, true, false, true},
      {"", true, false, false},
      {group.substr(0, 8), true, false, false},
      {unknown_kind, true, false, false},
      {tag_bytes(types::AclTag::group(9)), true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AclScope::all().admits(c.bytes), c.all);
    EXPECT_EQ(AclScope::non_pack().admits(c.bytes), c.non_pack);
    EXPECT_EQ(tags.admits(c.bytes), c.listed);
  }
}

class ContextTest : public ExecFixture {};

TEST_F(ContextTest, LoadersHideWhatTheScopeDoesNotAdmit) {
  auto packed = node_record(U(1));
  packed.set_acl_tag(tag_bytes(types::AclTag::pack(3)));
  put_node(packed);
  auto untagged = node_record(U(2));
  untagged.clear_acl_tag();
  put_node(untagged);
  put_node(node_record(U(3)));
  put_message(storage::Cf::g_edge, storage::keys::edge_key(kShard, U(4)),
              edge_record(U(4), U(3), U(3)));

  reset_ctx(AclScope::non_pack());
  EXPECT_FALSE(ctx().load_node(U(1)).value());
  EXPECT_FALSE(ctx().load_node(U(2)).value());
  EXPECT_TRUE(ctx().load_node(U(3)).value());
  EXPECT_FALSE(ctx().load_node(U(9)).value());
  EXPECT_TRUE(ctx().load_edge(U(4)).value());

  reset_ctx(AclScope::all());
  EXPECT_TRUE(ctx().load_node(U(1)).value());
  EXPECT_TRUE(ctx().load_node(U(2)).value());

  reset_ctx(AclScope::of_tags({types::AclTag::pack(3)}));
  EXPECT_TRUE(ctx().load_node(U(1)).value());
  EXPECT_FALSE(ctx().load_node(U(3)).value());
  EXPECT_FALSE(ctx().load_edge(U(4)).value());
}

// A parameter read as a copy (`$p` in an expression) and borrowed (`x IN $p`), in either order
// and more than once, gives the value the statement was given; the borrowed one stays put.
TEST_F(ContextTest, ParametersReadCopiedAndBorrowedAgree) {
  using types::Value;
  const types::ValueMap given = {
      {"i", Value(int64_t{7})},
      {"s", Value(std::string("a text longer than the inline buffer of a string"))},
      {"n", Value()},
      {"l", Value(std::vector<Value>{Value(int64_t{1}), Value("x"),
                                     Value(std::vector<Value>{Value(true)})})},
      {"m", Value(types::ValueMap{{"k", Value(2.5)}})},
  };
  for (const bool borrow_first : {false, true}) {
    SCOPED_TRACE(borrow_first);
    reset_ctx(AclScope::non_pack(), given);
    for (const auto& [name, value] : given) {
      SCOPED_TRACE(name);
      const RuntimeValue* borrowed = nullptr;
      if (borrow_first) borrowed = ctx().param_value(name);
      for (int i = 0; i < 2; ++i) {
        auto copied = ctx().param_copy(name);
        ASSERT_TRUE(copied);
        EXPECT_EQ(copied->to_value(), std::optional<Value>(value));
      }
      if (!borrow_first) borrowed = ctx().param_value(name);
      ASSERT_NE(borrowed, nullptr);
      EXPECT_EQ(borrowed->to_value(), std::optional<Value>(value));
      EXPECT_EQ(ctx().param_value(name), borrowed);
      EXPECT_EQ(ctx().param_copy(name)->to_value(), std::optional<Value>(value));
    }
    EXPECT_EQ(ctx().param_value("absent"), nullptr);
    auto absent = ctx().param_copy("absent");
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().display(), ExecError::missing_parameter("absent").display());
  }
}

TEST_F(ContextTest, Vectors) {
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, U(1)), "");
  put(storage::Cf::v_vec, storage::keys::vec_key(kShard, 0, U(2)), std::string(10, '\0'));
  reset_ctx();
  auto empty = ctx().load_vector(0, U(1));
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(ctx().load_vector(1, U(1)).value());
  auto bad = ctx().load_vector(0, U(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ExecError::Kind::Graph);
  EXPECT_EQ(bad.error().graph_error()->kind(), graph::GraphError::Kind::Malformed);
}

// In a write script a seek keeps the record it read for the next load of the node: that load
// gives the same record, a load of another node is not served from it, and what the script then
// stages (a change or a delete) is what later loads see.
TEST_F(ContextTest, AKeptSeekServesOnlyItsNodeAndYieldsToStagedChanges) {
  auto a = node_record(U(1));
  a.set_name("a");
  put_node(a);
  auto b = node_record(U(2));
  b.set_name("b");
  put_node(b);
  reset_ctx(AclScope::all());
  Overlay overlay;
  ctx().set_overlay(&overlay);
  auto name = [&](const types::Uuid16& u) -> std::string {
    auto r = ctx().load_node(u);
    if (!r) return r.error().display();
    return *r ? (*r)->name() : "absent";
  };
  ASSERT_EQ(ctx().seek_node(U(1), graph::NodeFields::everything()).value()->name(), "a");
  EXPECT_EQ(name(U(2)), "b");
  EXPECT_EQ(name(U(1)), "a");
  EXPECT_EQ(name(U(1)), "a");  // read again once the kept record was taken

  ASSERT_TRUE(ctx().seek_node(U(1), graph::NodeFields::everything()).value());
  auto staged = a;
  staged.set_name("staged");
  overlay.put_node(U(1), staged);
  EXPECT_EQ(name(U(1)), "staged");

  ASSERT_TRUE(ctx().seek_node(U(2), graph::NodeFields::everything()).value());
  overlay.delete_node(U(2), false);
  EXPECT_EQ(name(U(2)), "absent");
}

// The record a seek gives in a write script is the one the next load of the node serves: while
// the seek's caller still holds it (a row binding it) the load gives a copy and the held record
// stays as read; once nothing else holds it the load gives it whole. Either way the load gives
// the node as stored, and a load after that reads the store again.
TEST_F(ContextTest, ALoadAfterASeekLeavesTheHeldRecordAsRead) {
  auto a = node_record(U(1));
  a.set_name("a");
  (*a.mutable_attributes())["k"].set_int_value(7);
  put_node(a);
  reset_ctx(AclScope::all());
  Overlay overlay;
  ctx().set_overlay(&overlay);
  for (const bool held : {true, false}) {
    SCOPED_TRACE(held ? "held" : "let go");
    auto sought = ctx().seek_node(U(1), graph::NodeFields::everything());
    ASSERT_TRUE(sought);
    ASSERT_NE(*sought, nullptr);
    std::shared_ptr<const v1::NodeRecord> kept = std::move(*sought);
    if (!held) kept.reset();
    auto loaded = ctx().load_node(U(1));
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->SerializeAsString(), a.SerializeAsString());
    if (held) {
      EXPECT_EQ(kept->SerializeAsString(), a.SerializeAsString());
    }
    (*loaded)->set_name("changed");  // the loader's caller owns what it was given
    if (held) {
      EXPECT_EQ(kept->name(), "a");
    }
    auto again = ctx().load_node(U(1));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->has_value());
    EXPECT_EQ((*again)->name(), "a");
  }
}

// A storage failure is an error of the load, never an absent record.
TEST_F(ContextTest, StorageFailuresAreErrors) {
  for (int i = 0; i < 50; ++i) put_node(node_record(U(static_cast<uint8_t>(i))));
  damage_family(storage::Cf::g_node);
  reset_ctx(AclScope::all());
  bool failed = false;
  for (int i = 0; i < 50 && !failed; ++i) {
    auto r = ctx().load_node(U(static_cast<uint8_t>(i)));
    if (!r) {
      failed = true;
      EXPECT_EQ(r.error().kind(), ExecError::Kind::Graph);
    } else {
      EXPECT_TRUE(r->has_value());
    }
  }
  EXPECT_TRUE(failed);
}

TEST(ExecErrorDisplay, Texts) {
  EXPECT_EQ(ExecError::missing_parameter("p").display(), "parameter $p is not set");
  EXPECT_EQ(ExecError::unbound_variable("v").display(), "variable 'v' is not bound");
  EXPECT_EQ(ExecError::unknown_function("").display(), "unknown function ()");
  EXPECT_EQ(ExecError::unknown_procedure("db.x").display(), "unknown procedure db.x");
  EXPECT_EQ(ExecError::unknown_fulltext_index("i").display(), "unknown fulltext index 'i'");
  EXPECT_EQ(ExecError::fulltext_query("q").display(), "fulltext query error: q");
  EXPECT_EQ(ExecError::delete_with_relationships().display(),
            "cannot delete node with existing relationships (use DETACH DELETE)");
  EXPECT_EQ(ExecError::pack_immutable().display(),
            "normal Cypher cannot mutate Pack-tagged graph records");
  EXPECT_EQ(ExecError::inference("x").display(), "inference backend error: x");
  EXPECT_EQ(fmt::format("{}", ExecError::unsupported("empty plan")),
            "unsupported in read execution: empty plan");
}

}  // namespace
}  // namespace kelvarin::exec
