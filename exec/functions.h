// The dialect's scalar functions. `call_function` matches the name exactly (case-sensitive,
// dots included), evaluates only the arguments the function reads, in order, and computes the
// result. Aggregates are not functions here: the evaluator refuses them before dispatch.
#pragma once

#include <string_view>
#include <vector>

#include "cypher/ast.h"
#include "exec/context.h"
#include "exec/error.h"
#include "exec/row.h"

namespace kelvarin::exec {

ExecResult<RuntimeValue> call_function(std::string_view name, const std::vector<cypher::Expr>& args,
                                       const Row& row, ExecContext& ctx);

// The map of a node's or an edge's built-in fields followed by its attributes (an attribute
// named like a built-in field replaces it); Null for Null.
ExecResult<RuntimeValue> properties(const RuntimeValue& v);

// The float a text spells after trimming Unicode white space: decimal with optional fraction and
// exponent, or inf, infinity, nan in any case; none when it spells no number.
std::optional<double> parse_float_text(std::string_view s);

}  // namespace kelvarin::exec
