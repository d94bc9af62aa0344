// The meaning of Cypher's operators over runtime values: null propagation, three-valued logic,
// list membership, checked integer and IEEE float arithmetic, string concatenation, equality and
// ordering across value kinds, string predicates, a scalar's text, and the order of sort keys.
//
// Pure functions: nothing here reads the store or the execution context. Both operands are
// evaluated by the caller before an operator applies; there is no short-circuit evaluation.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cypher/ast.h"
#include "exec/error.h"
#include "exec/row.h"

namespace kelvarin::exec {

ExecResult<RuntimeValue> apply_unary(cypher::UnaryOp op, RuntimeValue operand);
ExecResult<RuntimeValue> apply_binary(cypher::BinOp op, RuntimeValue left, RuntimeValue right);

// Whether the operator is one of the six comparisons (=, <>, <, <=, >, >=), which never fail.
bool is_comparison(cypher::BinOp op);
// A comparison as `apply_binary` gives it, on operands that are only read.
RuntimeValue apply_comparison(cypher::BinOp op, const RuntimeValue& left,
                              const RuntimeValue& right);

// Cypher equality: nodes and edges by uuid, lists element-wise, numbers by their exact values
// whatever their kinds (1 equals 1.0, 2^53 + 1 does not equal 2^53, NaN equals nothing), list and
// map scalars structurally; a null operand equals nothing.
bool values_equal(const RuntimeValue& a, const RuntimeValue& b);

// Orders two strings (by bytes) or two numbers (by their exact values, an integer against a float
// included); none for every other pair and for NaN.
std::optional<std::weak_ordering> compare(const RuntimeValue& a, const RuntimeValue& b);

// The exact order of an integer and a double, unordered when the double is NaN: what `compare`
// decides for an integer (or timestamp) against a float.
std::partial_ordering compare_integer_with_double(int64_t i, double d);

// For Lt, Le, Gt, Ge; false for every other operator.
bool ordering_matches(cypher::BinOp op, std::weak_ordering ord);

// The first position at or after `from` where `needle` occurs in `text`, or npos; an empty needle
// occurs at `from` (npos past the end). Time linear in the two lengths, whatever their bytes:
// the library's own string search compares the whole needle again at nearly every position of a
// text such as "aaaa...", which a long needle over a long text turns into minutes.
size_t find_text(std::string_view text, std::string_view needle, size_t from = 0);

// StartsWith, EndsWith, Contains over two strings, byte for byte.
ExecResult<RuntimeValue> string_predicate(cypher::BinOp op, const RuntimeValue& left,
                                          const RuntimeValue& right);

// The text of an integer, timestamp, float, string or boolean scalar; anything else is the type
// error "cannot render {} as text".
ExecResult<std::string> display_scalar(const RuntimeValue& v);

// The error of a value built past `kMaxValueBytes`.
ExecError value_too_large();

// The shortest decimal text that reads back as `d`, never in exponent form: 1.0 gives "1", 1e21
// gives twenty-two digits, NaN "NaN", the infinities "inf" and "-inf".
std::string format_float(double d);

// The order of two sort-key lists, one descending flag per position; the first position that is
// not equal decides. A strict weak ordering over every mix of values, so that any sort using it
// is well defined. Ascending, one position orders:
//   numbers (as `compare` orders them) < NaN < strings (by bytes) < booleans (false < true)
//   < lists (element by element, a proper prefix first) < every other non-null value (all
//   equal to each other) < null.
// Descending reverses each position's result, so nulls come first.
std::weak_ordering cmp_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                            std::span<const bool> descending);

// The work of a sort's comparisons, counted so that a sort can stop at its deadline inside a long
// one: each comparison of key lists spends a unit, and so does each pair of list elements and
// each 64 KiB of two strings compared on the way. When the units left run out, `spent` is called:
// it may throw to abandon the comparison (and with it the sort), or give more units.
class CompareWork {
 public:
  void spend(uint64_t units = 1) {
    if (units < left_) {
      left_ -= units;
      return;
    }
    left_ = 0;
    spent();
  }

 protected:
  ~CompareWork() = default;
  virtual void spent() = 0;
  uint64_t left_ = 0;
};

// `cmp_keys`, spending its work on `work`.
std::weak_ordering cmp_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                            std::span<const bool> descending, CompareWork& work);

// The comparisons of one expression over values that may be long, counted as a sort's are
// (`CompareWork`): `values_equal` spends a unit per pair of list elements and per 64 KiB of two
// strings, `membership` a unit per element of its list besides, and `apply_comparison` the work of
// its equality or order. Short values spend nothing: their comparisons stay the plain ones.
bool values_equal(const RuntimeValue& a, const RuntimeValue& b, CompareWork& work);
RuntimeValue apply_comparison(cypher::BinOp op, const RuntimeValue& left,
                              const RuntimeValue& right, CompareWork& work);

// `IN` as `apply_binary` gives it, on operands that are only read; the second form counted.
ExecResult<RuntimeValue> membership(const RuntimeValue& needle, const RuntimeValue& hay);
ExecResult<RuntimeValue> membership(const RuntimeValue& needle, const RuntimeValue& hay,
                                    CompareWork& work);
// Whether the counted `membership` spends fewer than `units` units whatever the elements are:
// a list shorter than that and a needle that is no list, map or long string.
bool membership_within(const RuntimeValue& needle, const RuntimeValue& hay, uint64_t units);

// The elements of one list, hashed for `IN`: built once for a list every row of a statement
// looks in (a parameter, a literal made of constants), so that each row's test costs one look-up
// instead of a comparison per element. Numbers go by their exact values (1, 1.0 and the
// timestamp of 1 microsecond are one member; NaN is none), strings by their bytes, booleans by
// value; null elements are remembered; the other elements (lists, maps, nodes, edges, paths),
// which no number, string or boolean equals, stay in a list compared as `membership` compares.
// Borrows the list, which must outlive it.
class MemberSet {
 public:
  explicit MemberSet(const ListValue& list);
  ~MemberSet();
  MemberSet(const MemberSet&) = delete;
  MemberSet& operator=(const MemberSet&) = delete;
  // `needle IN list`, as `membership` gives it; with `work`, its comparisons of other elements
  // counted as the counted `membership` counts them.
  RuntimeValue find(const RuntimeValue& needle, CompareWork* work = nullptr) const;
  // Whether `find` of the needle compares no element one by one.
  bool hashed(const RuntimeValue& needle) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Lists at least this long are worth a `MemberSet` for the rows of a statement.
inline constexpr size_t kHashedMembers = 16;


// A stable sort of `items` by their key lists (`keys(item)`) under cmp_keys: equal keys keep
// their input order.
template <typename T, typename KeysOf>
void stable_sort_by_keys(std::vector<T>& items, KeysOf keys, std::span<const bool> descending);

}  // namespace kelvarin::exec

#include <algorithm>

template <typename T, typename KeysOf>
void kelvarin::exec::stable_sort_by_keys(std::vector<T>& items, KeysOf keys,
                                         std::span<const bool> descending) {
  std::stable_sort(items.begin(), items.end(), [&](const T& x, const T& y) {
    return cmp_keys(keys(x), keys(y), descending) < 0;
  });
}
