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
// same words when a row reaches it.
std::optional<std::string> first_out_of_scope(const Expr& e, const NameSet& scope,
                                              const NameSet& carried);

// The same for an item of an aggregating projection: the arguments of its aggregate calls read
// the rows of the group; everything around them is computed once per group from no row, where
// the evaluator refuses every variable itself.
std::optional<std::string> first_out_of_scope_in_aggregate(const Expr& e, const NameSet& scope,
                                                           const NameSet& carried);

// The column name of each item of a projection, as the rows of its plan node bind it.
std::vector<std::string> projection_columns(const std::vector<ProjectionItem>& items);

// `e` with every part that is also one of the items' expressions replaced by that item's column:
// after DISTINCT or an aggregation the rows hold the columns, not the variables the columns were
// computed from (`ORDER BY n.name` after `RETURN n.name, count(*)`).
Expr over_columns(const Expr& e, const std::vector<ProjectionItem>& items,
                  const std::vector<std::string>& columns);

}  // namespace kelvarin::cypher
