/*
 * Builds one plan by hand that holds every node variant, then checks deep copying, equality,
 * destruction, depth counting and error texts against it or against smaller plans. The copy test
 * gets its tree from a builder function, walks it to prove the variants are all there, and then
 * changes a copy to show that the source stays as it was. The builder's tree shape matters,
 * because that test reaches into the root by position. The depth and error tests build their own
 * data and share no state.
 */
#include "cypher/plan.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvarin::cypher {
namespace {

using K = PlanError::Kind;

// A child node from any variant.
template <typename T>
Box<PlanNode> B(T x) {
  // The variant struct first becomes a PlanNode through its implicit constructor, and the box then
  // owns that node.
  return Box<PlanNode>(PlanNode(std::move(x)));
}

// One plan that holds every variant, built by hand.
PlanNode every_variant() {
  NodePattern n;
  n.var = "n";
  n.labels = {"A"};
  Expr::Map props;
  props.entries.emplace_back("uuid", param("u"));
  n.props = Expr{props};
  RelPattern r;
  r.var = "r";
  r.types = {"T"};
  r.var_length = VarLength{1, 3};

  // Scans and Expand have no input field, so nested Chains are what join these leaves into one
  // tree. Expand's last two fields keep their defaults.
  PlanNode scans = PlanNode::Chain{
      B(PlanNode::Chain{
          B(PlanNode::Chain{B(PlanNode::UuidSeek{"n", {"A"}, param("id")}),
                            B(PlanNode::EdgeUuidSeek{"e", {"T"}, param("u"), "s", "d"})}),
          B(PlanNode::Chain{B(PlanNode::LabelScan{"m", {"B"}}), B(PlanNode::AllNodesScan{"x"})})}),
      B(PlanNode::Chain{
          B(PlanNode::RangeIndexScan{"y", "Entity", 2, lit_str("a")}),
          B(PlanNode::Expand{"n", "m", "r", {"T"}, Direction::In, VarLength{2, {}}, "p"})})};
  // The second Unwind has an empty input box, so copying, comparing and printing also meet an
  // absent child, which for_each_child skips.
  PlanNode rows = PlanNode::Optional{
      B(PlanNode::Unwind{
          B(PlanNode::Filter{std::move(scans), binary(ident("n"), BinOp::Eq, ident("m"))}),
          Expr::List{}, "z"}),
      B(PlanNode::Unwind{{}, ident("xs"), "w"})};
  PlanNode agg =
      PlanNode::Aggregate{B(PlanNode::Project{std::move(rows), {{ident("n"), "k"}}, true}),
                          {{ident("k"), std::nullopt}},
                          {{"c", Expr::FnCall{"count", {ident("k")}, true}, true}}};
  PlanNode proj = PlanNode::Limit{
      B(PlanNode::Sort{std::move(agg), {{ident("c"), true}}, lit_int(3)}), lit_int(5)};
  // The body holds the variants that take no input, each as an independent node. The patterns are
  // copied in, so n can be used several times.
  PlanNode::ChunkedSubquery sub;
  sub.scope_vars = {"n"};
  sub.body.push_back(PlanNode::MergeNode{n});
  sub.body.push_back(PlanNode::MergeEdge{n, r, n});
  sub.body.push_back(PlanNode::CreateOps{{PathPattern{"p", {n}}}});
  sub.body.push_back(PlanNode::SetOps{{SetItem{SetItem::AddLabels{"n", {"L"}}}}});
  sub.body.push_back(PlanNode::DeleteOps{true, {ident("n")}});
  sub.body.push_back(PlanNode::SetVectorOp{"n", "name_embedding", param("v")});
  sub.body.push_back(PlanNode::ProcedureCall{"db.indexes", {}, {{"name", "x"}}});
  sub.body.push_back(PlanNode::NoOp{"DROP INDEX i"});
  sub.body.push_back(
      PlanNode::CosineScan{"n", VecTarget{VecTarget::Node{{"A"}}}, 0, param("q"), "s", {}});
  sub.body.push_back(
      PlanNode::HnswTopK{"e", VecTarget{VecTarget::Edge{{"T"}}}, 1, param("q"), "s", lit_int(4)});
  sub.batch_size = lit_int(10);
  // The root must stay a Chain whose next is the ChunkedSubquery, since the copy test follows
  // exactly that path.
  return PlanNode::Chain{std::move(proj), B(std::move(sub))};
}

TEST(PlanModel, DeepCopyOfEveryVariantIsEqualAndIndependent) {
  LogicalPlan plan{{every_variant()}, true};
  std::set<std::size_t> seen;
  // The list holds pointers into the plan, which stay valid because the plan is not changed during
  // the walk.
  std::vector<const PlanNode*> work{&plan.roots[0]};
  while (!work.empty()) {
    const PlanNode* n = work.back();
    work.pop_back();
    seen.insert(n->v.index());
    for_each_child(*n, [&](const PlanNode& c) { work.push_back(&c); });
  }
  // The set keeps distinct variant indexes, so equal sizes mean none is absent. A variant added to
  // the model but not to the builder fails here.
  EXPECT_EQ(seen.size(), std::variant_size_v<PlanNode::Variant>);

  const std::string before = plan_text(plan);
  {
    LogicalPlan copy = plan;
    EXPECT_EQ(copy, plan);
    EXPECT_EQ(plan_text(copy), before);
    // The edit is made below the root, so a copy that shared child boxes would change the source
    // too.
    copy.roots[0].as<PlanNode::Chain>()->next->as<PlanNode::ChunkedSubquery>()->body.clear();
    EXPECT_NE(copy, plan);
  }
  EXPECT_EQ(plan_text(plan), before);
}

TEST(PlanModel, DeepPlansFreeWithoutRecursion) {
  PlanNode n = PlanNode::AllNodesScan{"a"};
  for (int i = 0; i < 1'000'000; ++i) {
    // Each pass moves the whole tree under a new Chain, ending 1,000,001 plan nodes deep.
    // Recursive destruction at the end of the test could exhaust the stack.
    n = PlanNode::Chain{std::move(n),
                        B(PlanNode::Expand{"a", "a", {}, {}, Direction::Out, {}, {}})};
  }
  // The Filter counts 1 and its predicate 2, the And above its identifiers, giving 3. The scan
  // branch reaches only 2.
  EXPECT_EQ(plan_depth(PlanNode::Filter{B(PlanNode::AllNodesScan{"a"}),
                                        binary(ident("a"), BinOp::And, ident("b"))}),
            3u);
}

TEST(PlanModel, ErrorTexts) {
  struct Case {
    PlanError err;
    const char* text;
  };
  // ConflictingVariable packs two kinds into count: Path is 3 and RelationshipList is 2, so the
  // value is (3 << 8) | 2 = 770.
  for (const auto& c : std::vector<Case>{
           {PlanError::of(K::EmptyPattern), "MATCH pattern has no elements"},
           {PlanError::of(K::PatternMustStartWithNode), "a pattern must start with a node"},
           {PlanError::of(K::PatternNotAlternating),
            "pattern does not alternate node/relationship/node/..."},
           {PlanError::with_count(K::UnsupportedMergeShape, 5),
            "unsupported MERGE pattern shape: expected a single node or a single edge "
            "(node-rel-node), got 5 pattern elements"},
           {PlanError::with_text(K::NoPrecedingClause, "OPTIONAL MATCH"),
            "OPTIONAL MATCH has no preceding clause to read rows from"},
           {PlanError::of(K::EmptyStatement), "a statement must have at least one clause"},
           {PlanError::with_text(K::UnsupportedInChunkedBody, "Return { }"),
            "clause not supported inside a chunked (CALL ... IN TRANSACTIONS) subquery body: "
            "Return { }"},
           {PlanError::with_text(K::RestatedBoundVariable, "a"),
            "restating bound variable 'a' in a single-node pattern is not supported in M1"},
           {PlanError::with_count(K::PlanTooDeep, 1024),
            "statement too deep to plan: more than 1024 nested levels"},
           {PlanError{K::ConflictingVariable,
                      (static_cast<std::uint64_t>(VarKind::Path) << 8) |
                          static_cast<std::uint64_t>(VarKind::RelationshipList),
                      "p"},
            "variable 'p' is bound to a path and cannot stand for a list of relationships"},
           {PlanError::with_text(K::RelationshipRepeated, "r"),
            "relationship variable 'r' names two relationships of one MATCH, whose "
            "relationships are all distinct"},
           {PlanError::with_text(K::AlreadyDeclared, "x"),
            "variable 'x' is already bound and cannot be declared again"},
           {PlanError::with_count(K::TooManyRelationships, 65536),
            "too many relationships to plan: their MATCH clauses require more than 65536 pairs "
            "of them to differ"},
       }) {
    EXPECT_EQ(c.err.display(), c.text);
    // Formatting through fmt must give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.err), c.text);
  }
}

}  // namespace
}  // namespace kelvarin::cypher
