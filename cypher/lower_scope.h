// Which names a clause may read: the variables in scope where it stands.
//
// Lowering refuses a statement that reads a name a WITH left behind (or one a subquery did not
// import) before anything runs: the rows still carry what a projection dropped (they are narrowed
// to the columns only at the end), so without this check such a read would answer with the
// dropped value instead of failing.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cypher/ast.h"

namespace kelvarin::cypher {

using NameSet = std::set<std::string>;

// The first name `e` reads that the rows still carry (`carried`: names a WITH dropped, say) but
// that is not in `scope`, and that `e` does not bind itself (the variable of a list
// comprehension). A name the rows do not carry is left to the evaluator, which refuses it with the
// same words when a row reaches it. With `every_name` the rows hold nothing lowering does not know
// of, and every name outside `scope` counts, carried or not.
std::optional<std::string> first_out_of_scope(const Expr& e, const NameSet& scope,
                                              const NameSet& carried, bool every_name = false);

// The same for an item of an aggregating projection: the arguments of its aggregate calls read
// the rows of the group; what lies around them is computed once per group (see
// `group_values_to_columns`).
std::optional<std::string> first_out_of_scope_in_aggregate(const Expr& e, const NameSet& scope,
                                                           const NameSet& carried,
                                                           bool every_name = false);

// An aggregating item's expression, made computable once per group: every part outside its
// aggregate calls that is a grouping item's expression is replaced by that item's column, which
// the group's output row holds by then (`count(*) + n.age` beside `n.age`, or `n.age + count(*)`
// beside `n`). Any other name read there has no one value per group: the first such name is
// returned (and `e` is then left half rewritten).
std::optional<std::string> group_values_to_columns(Expr& e,
                                                   const std::vector<ProjectionItem>& items,
                                                   const std::vector<std::string>& columns);

// The column name of each item of a projection, as the rows of its plan node bind it.
std::vector<std::string> projection_columns(const std::vector<ProjectionItem>& items);

// Per item: whether an expression equal to the item's own may stand for its column. Not when the
// item reads a name that some item's alias takes over: where the column is read, that name is the
// alias (`-s` beside `-s AS s` is the old value of s).
std::vector<bool> matchable_items(const std::vector<ProjectionItem>& items,
                                  const std::vector<std::string>& columns);

// `e` with every part that is also one of the items' expressions replaced by that item's column:
// after DISTINCT or an aggregation the rows hold the columns, not the variables the columns were
// computed from (`ORDER BY n.name` after `RETURN n.name, count(*)`). An item whose expression
// reads a name that another item's alias takes over is no match: in `e` that name means the
// alias (`ORDER BY n.age` after `RETURN n.age AS n, count(*)` reads the age's own property).
Expr over_columns(const Expr& e, const std::vector<ProjectionItem>& items,
                  const std::vector<std::string>& columns);

}  // namespace kelvarin::cypher
