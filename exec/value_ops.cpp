/*
 * Evaluates the operators of query expressions on runtime values and orders those values for
 * sorting. `apply_binary` routes an operator to three-valued logic, list membership, comparison,
 * string predicates, text concatenation or arithmetic, and the paths through these that take two
 * numbers or two strings rest on the same exact comparisons. Equality, `<`-style comparison and
 * sort order are three separate relations: they treat null, NaN and mixed kinds differently. The
 * comparing templates take a `Work` argument, so one body serves both the plain overloads and
 * those that count their steps in a `CompareWork`. `MemberSet` answers the same question as
 * `membership` from a prepared hash set, which is right only while its keys agree with
 * `equal_with`.
 */
#include "exec/value_ops.h"

#include <fmt/core.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <unordered_set>

#include "common/text.h"

namespace kelvarin::exec {

using cypher::BinOp;
using cypher::UnaryOp;

namespace {

ExecError type_err(std::string detail) { return ExecError::type(std::move(detail)); }
ExecError overflow() { return ExecError::arithmetic("integer overflow"); }

RuntimeValue boolean(bool b) { return RuntimeValue::scalar(Value(b)); }

// A boolean operand of AND/OR/XOR: the truth value, or none for the unknown (null) value.
ExecResult<std::optional<bool>> truth(const RuntimeValue& v) {
  if (v.is_null()) return std::optional<bool>();
  if (const bool* b = v.if_bool()) return std::optional<bool>(*b);
  return exec_fail(type_err("boolean operator expects booleans"));
}

// Three-valued AND, OR and XOR. Both operands are type-checked before either decides the result,
// so `false AND 1` is an error and not false. In `*a` the outer result is unwrapped and in `**a`
// the optional inside it, which is empty for null.
ExecResult<RuntimeValue> logic(BinOp op, const RuntimeValue& l, const RuntimeValue& r) {
  auto a = truth(l);
  if (!a) return exec_fail(a.error());
  auto b = truth(r);
  if (!b) return exec_fail(b.error());
  switch (op) {
    case BinOp::And:
      // One known false settles AND even when the other side is null: `false AND null` is false,
      // while `true AND null` falls through to null. OR below mirrors this with true.
      if ((*a && !**a) || (*b && !**b)) return boolean(false);
      if (*a && *b) return boolean(true);
      return RuntimeValue::null();
    case BinOp::Or:
      if ((*a && **a) || (*b && **b)) return boolean(true);
      if (*a && *b) return boolean(false);
      return RuntimeValue::null();
    default:  // Xor
      // No single operand settles XOR, so one null is enough to make the result null.
      if (!*a || !*b) return RuntimeValue::null();
      return boolean(**a != **b);
  }
}

// Exact 64-bit arithmetic that fails where the result doesn't fit and never wraps. `Pow` must not
// be passed in, as the default case would take it for a modulo; `apply_binary` keeps it out.
// Division truncates toward zero: -7 / 2 is -3 and -7 % 2 is -1.
ExecResult<RuntimeValue> integer_arith(BinOp op, int64_t a, int64_t b) {
  int64_t r = 0;
  switch (op) {
    case BinOp::Add:
      if (__builtin_add_overflow(a, b, &r)) return exec_fail(overflow());
      break;
    case BinOp::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return exec_fail(overflow());
      break;
    case BinOp::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return exec_fail(overflow());
      break;
    case BinOp::Div:
      if (b == 0) return exec_fail(type_err("division by zero"));
      // The one quotient that doesn't fit: -2^63 / -1 would be 2^63, one above the largest int64,
      // and the C++ division would be undefined.
      if (a == std::numeric_limits<int64_t>::min() && b == -1) return exec_fail(overflow());
      r = a / b;
      break;
    default:  // Mod
      if (b == 0) return exec_fail(type_err("modulo by zero"));
      // The remainder would be 0 mathematically, yet C++ leaves `%` undefined when the matching
      // quotient overflows, so this pair has to be caught before the operator runs.
      if (a == std::numeric_limits<int64_t>::min() && b == -1) return exec_fail(overflow());
      r = a % b;
      break;
  }
  return RuntimeValue::scalar(Value(r));
}

// Unlike `integer_arith` this has no failing case: a zero divisor gives an infinity or NaN under
// IEEE rules, so `1 / 0` is an error but `1.0 / 0` is infinite. `Pow` comes here even for two
// integers, so 2 to the power 3 is the float 8.
double float_arith(BinOp op, double a, double b) {
  switch (op) {
    case BinOp::Add:
      return a + b;
    case BinOp::Sub:
      return a - b;
    case BinOp::Mul:
      return a * b;
    case BinOp::Div:
      return a / b;
    case BinOp::Mod:
      return std::fmod(a, b);
    default:  // Pow
      return std::pow(a, b);
  }
}

// Position of a value in the total order of one sort key (ascending).
int sort_rank(const RuntimeValue& v) {
  // Null ranks above everything else, so it sorts last ascending and, since `cmp_positions` flips
  // the whole result, first descending. Numbers come first, then NaN, strings and the remaining
  // kinds.
  if (v.is_null()) return 4;
  if (v.is_number()) return std::isnan(v.number_as_f64()) ? 1 : 0;
  if (v.if_string() != nullptr) return 2;
  return 3;
}

// The exact order of an integer and a double that is no NaN.
std::weak_ordering integer_against_double(int64_t i, double d) {
  // 2^63 is exactly representable as a double, whereas the largest int64 is not. The tests are
  // therefore `>=` at the top and `<` at the bottom: -2^63 itself is a valid int64. After them the
  // cast below is in range; a NaN would pass both tests, hence the precondition.
  constexpr double k2p63 = 9223372036854775808.0;
  if (d >= k2p63) return std::weak_ordering::less;
  if (d < -k2p63) return std::weak_ordering::greater;
  const double whole = std::trunc(d);
  const auto w = static_cast<int64_t>(whole);
  // Whole parts are compared as integers, with no rounding of `i`. For i = 9007199254740993 and d
  // = 9007199254740992.0 this yields greater, where converting `i` to double would have made them
  // equal.
  if (i != w) return i <=> w;
  // With equal whole parts the fraction decides, and it carries the sign of `d`: 3 against 3.5
  // leaves 0.5, so less; -3 against -3.5 leaves -0.5, so greater.
  const double frac = d - whole;
  if (frac > 0) return std::weak_ordering::less;
  if (frac < 0) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Two numbers by their exact values; none when either is NaN. As doubles, integers beyond 2^53
// (uuid-derived ids among them) met their neighbours, and an order mixing exact integer pairs
// with rounded ones would not be a strict weak ordering for a sort.
std::optional<std::weak_ordering> compare_numbers(const RuntimeValue& a, const RuntimeValue& b) {
  const auto x = a.integer_like();
  const auto y = b.integer_like();
  if (x && y) return *x <=> *y;
  if (x || y) {
    const double d = x ? b.number_as_f64() : a.number_as_f64();
    if (std::isnan(d)) return std::nullopt;
    const std::weak_ordering o = integer_against_double(x ? *x : *y, d);
    // `integer_against_double` puts the integer on the left. When the integer is `b`, the answer
    // is reversed to describe `a` against `b` again.
    return x ? o : 0 <=> o;
  }
  const double p = a.number_as_f64();
  const double q = b.number_as_f64();
  if (std::isnan(p) || std::isnan(q)) return std::nullopt;
  if (p < q) return std::weak_ordering::less;
  if (q < p) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// The work of an uncounted comparison: nothing, so that it compiles to the plain comparison.
struct NoWork {
  void spend(uint64_t = 1) {}
};

// Declared ahead of its definition because `cmp_other` calls it for list elements and it calls
// `cmp_other` in turn.
template <typename Work>
std::weak_ordering cmp_one(const RuntimeValue& a, const RuntimeValue& b, Work& work);

// Strings this long and longer are compared a piece at a time under counted work.
constexpr size_t kComparePiece = size_t{64} << 10;

// Two strings by their bytes; counted, one unit per piece of the shorter.
template <typename Work>
int compare_text(const std::string& x, const std::string& y, Work& work) {
  if constexpr (std::is_same_v<Work, NoWork>) {
    return x.compare(y);
  } else {
    const size_t n = std::min(x.size(), y.size());
    if (n < kComparePiece) return x.compare(y);
    for (size_t at = 0; at < n; at += kComparePiece) {
      work.spend();
      const int c = std::memcmp(x.data() + at, y.data() + at, std::min(kComparePiece, n - at));
      if (c != 0) return c;
    }
    // All shared bytes are equal here, so the shorter string is a prefix and sorts first, as
    // `std::string::compare` has it.
    return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
  }
}

// Among the values of neither a number nor a string: booleans (false before true), then lists
// (element by element, a proper prefix first), then every other kind, all equal. Sorting on a
// boolean or a list sorts.
template <typename Work>
std::weak_ordering cmp_other(const RuntimeValue& a, const RuntimeValue& b, Work& work) {
  auto sub_rank = [](const RuntimeValue& v) { return v.if_bool() ? 0 : v.if_list() ? 1 : 2; };
  const int ra = sub_rank(a);
  const int rb = sub_rank(b);
  if (ra != rb) return ra <=> rb;
  if (ra == 0) return *a.if_bool() <=> *b.if_bool();
  if (ra == 1) {
    const auto& x = a.if_list()->items;
    const auto& y = b.if_list()->items;
    for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
      work.spend();
      if (const std::weak_ordering o = cmp_one(x[i], y[i], work); o != 0) return o;
    }
    // Reached when the shared elements are all equal: [1, 2] comes before [1, 2, 0].
    return x.size() <=> y.size();
  }
  return std::weak_ordering::equivalent;
}

// Total order over all values, as a sort needs it: values that `<` can't compare are first
// separated by rank. Two NaNs or two nulls come out equivalent here although `equal_with` never
// calls them equal, so this must not stand in for equality.
template <typename Work>
std::weak_ordering cmp_one(const RuntimeValue& a, const RuntimeValue& b, Work& work) {
  const int ra = sort_rank(a);
  const int rb = sort_rank(b);
  if (ra != rb) return ra <=> rb;
  // NaN has a rank of its own, so two values of rank 0 do have an order; the fallback only
  // satisfies the optional.
  if (ra == 0) return compare_numbers(a, b).value_or(std::weak_ordering::equivalent);
  if (ra == 2) {
    const int c = compare_text(*a.if_string(), *b.if_string(), work);
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  if (ra == 3) return cmp_other(a, b, work);
  return std::weak_ordering::equivalent;
}

// Lexicographic comparison over the sort keys: the first position that differs decides. Positions
// beyond the shortest of the three spans are ignored.
template <typename Work>
std::weak_ordering cmp_positions(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                                 std::span<const bool> descending, Work& work) {
  const size_t n = std::min({descending.size(), a.size(), b.size()});
  for (size_t i = 0; i < n; ++i) {
    std::weak_ordering o = cmp_one(a[i], b[i], work);
    if (o == 0) continue;
    // Reverses the whole order of this key, ranks included, so a descending key moves strings
    // ahead of numbers as well.
    if (descending[i]) o = 0 <=> o;
    return o;
  }
  return std::weak_ordering::equivalent;
}

// Two strings' equality; counted, one unit per piece of the two.
template <typename Work>
bool equal_text(const std::string& x, const std::string& y, Work& work) {
  // Different lengths settle it without reading a byte or spending a unit, which also makes one
  // length enough for the loop below.
  if (x.size() != y.size()) return false;
  if constexpr (std::is_same_v<Work, NoWork>) {
    return x == y;
  } else {
    const size_t n = x.size();
    if (n < kComparePiece) return x == y;
    for (size_t at = 0; at < n; at += kComparePiece) {
      work.spend();
      if (std::memcmp(x.data() + at, y.data() + at, std::min(kComparePiece, n - at)) != 0) {
        return false;
      }
    }
    return true;
  }
}

// Two property values' structural equality (`Value`'s own), counted: a unit per list element and
// per map entry, and the strings' pieces, so that two long maps stop at the deadline too.
template <typename Work>
bool equal_values(const Value& x, const Value& y, Work& work) {
  if constexpr (std::is_same_v<Work, NoWork>) {
    return x == y;
  } else {
    // Kinds must match exactly at this level: in the counted branch an integer 1 and a float 1.0
    // inside a property list differ, while `equal_with` compares two top-level numbers by value.
    if (x.kind() != y.kind()) return false;
    switch (x.kind()) {
      case Value::Kind::String:
        return equal_text(x.as_string(), y.as_string(), work);
      case Value::Kind::List: {
        const auto& a = x.as_list();
        const auto& b = y.as_list();
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
          work.spend();
          if (!equal_values(a[i], b[i], work)) return false;
        }
        return true;
      }
      case Value::Kind::Map: {
        const auto& a = x.as_map();
        const auto& b = y.as_map();
        if (a.size() != b.size()) return false;
        // The maps are walked in step, so this relies on both yielding equal keys in the same
        // order. The size check above keeps `ib` from running past its end.
        for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
          work.spend();
          if (!equal_text(ia->first, ib->first, work) || !equal_values(ia->second, ib->second, work)) {
            return false;
          }
        }
        return true;
      }
      default:
        return x == y;
    }
  }
}

// Equality behind `=`, `<>` and `IN`. Null and NaN equal nothing, themselves included, also as
// elements of a list. Nodes and edges are equal by uuid alone, whatever their properties hold.
template <typename Work>
bool equal_with(const RuntimeValue& a, const RuntimeValue& b, Work& work) {
  if (a.is_null() || b.is_null()) return false;
  if (auto* n = a.if_node()) return b.if_node() != nullptr && n->uuid == b.if_node()->uuid;
  if (auto* e = a.if_edge()) return b.if_edge() != nullptr && e->uuid == b.if_edge()->uuid;
  if (auto* l = a.if_list()) {
    const ListValue* r = b.if_list();
    if (r == nullptr || r->items.size() != l->items.size()) return false;
    for (size_t i = 0; i < l->items.size(); ++i) {
      work.spend();
      if (!equal_with(l->items[i], r->items[i], work)) return false;
    }
    return true;
  }
  const Value* x = a.if_scalar();
  const Value* y = b.if_scalar();
  if (x == nullptr || y == nullptr) return false;  // paths, or a scalar against a non-scalar
  // Has to come before the kind check, or the integer 1 and the float 1.0 would be unequal for
  // their kinds. An empty result means NaN and counts as unequal.
  if (a.is_number() && b.is_number()) {
    const auto o = compare_numbers(a, b);
    return o && *o == 0;
  }
  if (x->kind() != y->kind()) return false;
  switch (x->kind()) {
    case Value::Kind::Bool:
      return x->as_bool() == y->as_bool();
    case Value::Kind::String:
      return equal_text(x->as_string(), y->as_string(), work);
    case Value::Kind::List:
    case Value::Kind::Map:
      return equal_values(*x, *y, work);
    default:
      return false;
  }
}

// A needle that compares with any element in at most one unit of work: no list, no list or map
// scalar, no long string.
bool is_short_needle(const RuntimeValue& needle) {
  if (needle.if_list() != nullptr) return false;
  if (const Value* s = needle.if_scalar(); s != nullptr && (s->is_list() || s->is_map())) {
    return false;
  }
  const std::string* text = needle.if_string();
  // The string limit matches the one in `equal_text`, under which a comparison spends nothing. A
  // long element doesn't matter: its length differs from the needle's, which ends the comparison
  // at once.
  return text == nullptr || text->size() < kComparePiece;
}

// `IN` with an unknown outcome: 3 IN [1, null] is null, as the null might have been 3; 1 IN [null,
// 1] is true, because a later match still wins; 3 IN [1, 2] is false. `MemberSet::find` has to
// give the same answers.
template <typename Work>
ExecResult<RuntimeValue> membership_with(const RuntimeValue& needle, const RuntimeValue& hay,
                                         Work& work) {
  if (hay.is_null()) return RuntimeValue::null();
  const ListValue* list = hay.if_list();
  if (list == nullptr) return exec_fail(type_err("IN expects a list on the right"));
  if (needle.is_null()) return RuntimeValue::null();
  // A needle that is no list and no long string compares with any element in at most one unit,
  // the element's own: those comparisons go uncounted.
  const bool short_needle = is_short_needle(needle);
  NoWork none;
  bool saw_null = false;
  for (const auto& e : list->items) {
    work.spend();
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    if (short_needle ? equal_with(needle, e, none) : equal_with(needle, e, work)) {
      return boolean(true);
    }
  }
  return saw_null ? RuntimeValue::null() : boolean(false);
}

// Kinds that don't fit together differ by operator: `1 = "a"` is false and `1 <> "a"` true, but `1
// < "a"` is null. NaN behaves likewise, being unequal to everything and unordered.
template <typename Work>
RuntimeValue comparison_with(BinOp op, const RuntimeValue& left, const RuntimeValue& right,
                             Work& work) {
  if (left.is_null() || right.is_null()) return RuntimeValue::null();
  if (op == BinOp::Eq) return boolean(equal_with(left, right, work));
  if (op == BinOp::Ne) return boolean(!equal_with(left, right, work));
  // Strings are taken here and not left to `compare`, which has no `work` to count long texts
  // with.
  if (const std::string* a = left.if_string(); a != nullptr && right.if_string() != nullptr) {
    return boolean(ordering_matches(op, compare_text(*a, *right.if_string(), work) <=> 0));
  }
  auto ord = compare(left, right);
  if (!ord) return RuntimeValue::null();
  return boolean(ordering_matches(op, *ord));
}

}  // namespace

// Null passes through before any type check, so both NOT and negation of null are null. An
// operator other than `Not` is treated as negation.
ExecResult<RuntimeValue> apply_unary(UnaryOp op, RuntimeValue operand) {
  if (operand.is_null()) return RuntimeValue::null();
  if (op == UnaryOp::Not) {
    if (const bool* b = operand.if_bool()) return boolean(!*b);
    return exec_fail(type_err("NOT expects a boolean"));
  }
  if (const int64_t* i = operand.if_int()) {
    // -(-2^63) is 2^63, which int64 can't hold; negating it would be undefined behaviour.
    if (*i == std::numeric_limits<int64_t>::min()) return exec_fail(overflow());
    return RuntimeValue::scalar(Value(-*i));
  }
  if (const double* d = operand.if_float()) return RuntimeValue::scalar(Value(-*d));
  return exec_fail(type_err(fmt::format("cannot negate {}", operand.display())));
}

bool is_comparison(BinOp op) {
  switch (op) {
    case BinOp::Lt:
    case BinOp::Le:
    case BinOp::Gt:
    case BinOp::Ge:
    case BinOp::Eq:
    case BinOp::Ne:
      return true;
    default:
      return false;
  }
}

RuntimeValue apply_comparison(BinOp op, const RuntimeValue& left, const RuntimeValue& right) {
  NoWork none;
  return comparison_with(op, left, right, none);
}

RuntimeValue apply_comparison(BinOp op, const RuntimeValue& left, const RuntimeValue& right,
                              CompareWork& work) {
  return comparison_with(op, left, right, work);
}

ExecResult<RuntimeValue> membership(const RuntimeValue& needle, const RuntimeValue& hay) {
  NoWork none;
  return membership_with(needle, hay, none);
}

ExecResult<RuntimeValue> membership(const RuntimeValue& needle, const RuntimeValue& hay,
                                    CompareWork& work) {
  return membership_with(needle, hay, work);
}

// Tells in advance, without comparing, that a membership test on this list stays below `units`: a
// short needle costs one unit per element. A right side that isn't a list gives true, since
// `membership` returns null or an error before spending anything.
bool membership_within(const RuntimeValue& needle, const RuntimeValue& hay, uint64_t units) {
  const ListValue* list = hay.if_list();
  return list == nullptr || (list->items.size() < units && is_short_needle(needle));
}


namespace {

// A member of a `MemberSet` as it is hashed: an integer (also a whole float of the integers'
// range, which equals it), another float, a string or a boolean.
struct MemberKey {
  enum class Tag : uint8_t { Int, Float, String, Bool };
  Tag tag = Tag::Int;
  int64_t i = 0;  // Int, Bool
  double d = 0;   // Float
  // A view into the string of the value the key was made from, which must outlive the key.
  std::string_view s;
  friend bool operator==(const MemberKey& a, const MemberKey& b) {
    if (a.tag != b.tag) return false;
    switch (a.tag) {
      case Tag::Float:
        return a.d == b.d;
      case Tag::String:
        return a.s == b.s;
      default:
        return a.i == b.i;
    }
  }
};

struct MemberKeyHash {
  size_t operator()(const MemberKey& k) const {
    switch (k.tag) {
      case MemberKey::Tag::Float:
        return std::hash<double>()(k.d);
      case MemberKey::Tag::String:
        return std::hash<std::string_view>()(k.s);
      case MemberKey::Tag::Bool:
        // Keeps false and true from hashing like the integers 0 and 1. Equality doesn't depend on
        // it, as the tags are compared too.
        return std::hash<int64_t>()(k.i) ^ 0x9e3779b97f4a7c15ULL;
      default:
        return std::hash<int64_t>()(k.i);
    }
  }
};

// Whether a value is a number, a string or a boolean: the kinds a `MemberSet` hashes.
bool hashable(const RuntimeValue& v) {
  return v.is_number() || v.if_string() != nullptr || v.if_bool() != nullptr;
}

// The key of a hashable value, equal to another's exactly when `values_equal` holds; none for
// NaN, which equals nothing.
std::optional<MemberKey> member_key(const RuntimeValue& v) {
  MemberKey k;
  if (auto i = v.integer_like()) {
    k.i = *i;
    return k;
  }
  if (const double* d = v.if_float()) {
    if (std::isnan(*d)) return std::nullopt;
    constexpr double k2p63 = 9223372036854775808.0;
    // Folds whole floats into integer keys, so 3.0 and 3 meet in the set and -0.0 becomes 0. The
    // range test guards the cast and sends infinities and values such as 2^63, which no int64
    // equals, to float keys.
    if (*d >= -k2p63 && *d < k2p63 && std::trunc(*d) == *d) {
      k.i = static_cast<int64_t>(*d);
      return k;
    }
    k.tag = MemberKey::Tag::Float;
    k.d = *d;
    return k;
  }
  if (const std::string* t = v.if_string()) {
    k.tag = MemberKey::Tag::String;
    k.s = *t;
    return k;
  }
  k.tag = MemberKey::Tag::Bool;
  k.i = *v.if_bool() ? 1 : 0;
  return k;
}

}  // namespace

struct MemberSet::Impl {
  std::unordered_set<MemberKey, MemberKeyHash> keys;
  // Elements that can't be hashed, such as nodes, edges and lists. The pointers lead into the list
  // given to the constructor, which owns them.
  std::vector<const RuntimeValue*> others;
  bool saw_null = false;
};

// Sorts the elements once so that later lookups needn't walk the whole list. The list must outlive
// the set and stay unchanged, because keys and `others` refer to its elements without copying
// them.
MemberSet::MemberSet(const ListValue& list) : impl_(std::make_unique<Impl>()) {
  impl_->keys.reserve(list.items.size());
  for (const auto& e : list.items) {
    if (e.is_null()) {
      impl_->saw_null = true;
    } else if (hashable(e)) {
      // A NaN element has no key and is dropped. It can't match a needle, and as it isn't null it
      // doesn't turn a miss into an unknown either.
      if (auto k = member_key(e)) impl_->keys.insert(*k);
    } else {
      impl_->others.push_back(&e);
    }
  }
}

// Defined here, where `Impl` is a complete type, as destroying the pointer to it requires.
MemberSet::~MemberSet() = default;

// True when `find` answers without walking `others`, so that the lookup spends no work.
bool MemberSet::hashed(const RuntimeValue& needle) const {
  return needle.is_null() || hashable(needle);
}

RuntimeValue MemberSet::find(const RuntimeValue& needle, CompareWork* work) const {
  if (needle.is_null()) return RuntimeValue::null();
  // The answer to a miss: null if the list held a null, otherwise false. A match found below
  // overrides it.
  const RuntimeValue unknown = impl_->saw_null ? RuntimeValue::null() : boolean(false);
  if (hashable(needle)) {
    // No element of another kind equals a number, a string or a boolean.
    auto k = member_key(needle);
    return k && impl_->keys.contains(*k) ? boolean(true) : unknown;
  }
  NoWork none;
  for (const RuntimeValue* e : impl_->others) {
    // The comma expression spends one unit for the element before comparing it. Without `work` the
    // same comparison runs uncounted.
    if (work != nullptr ? (work->spend(), equal_with(needle, *e, *work))
                        : equal_with(needle, *e, none)) {
      return boolean(true);
    }
  }
  return unknown;
}

ExecResult<RuntimeValue> apply_binary(BinOp op, RuntimeValue left, RuntimeValue right) {
  // Logic, `IN` and comparisons are dispatched before the null check because they have null rules
  // of their own: `false AND null` must be false and not null.
  if (op == BinOp::And || op == BinOp::Or || op == BinOp::Xor) return logic(op, left, right);
  if (op == BinOp::In) return membership(left, right);
  if (is_comparison(op)) return apply_comparison(op, left, right);
  if (left.is_null() || right.is_null()) return RuntimeValue::null();
  switch (op) {
    case BinOp::StartsWith:
    case BinOp::EndsWith:
    case BinOp::Contains:
      return string_predicate(op, left, right);
    default:
      break;
  }
  // One string operand is enough to make `+` a concatenation: "n" + 42 is "n42". A null operand
  // has already made the result null, and a list or map on the other side is an error from
  // `display_scalar`.
  if (op == BinOp::Add && (left.if_string() != nullptr || right.if_string() != nullptr)) {
    // The bound of built lists holds for texts too: one doubled clause after clause stops here,
    // before its halves are copied.
    if (value_size(left, kMaxValueBytes) + value_size(right, kMaxValueBytes) > kMaxValueBytes) {
      return exec_fail(value_too_large());
    }
    auto l = display_scalar(left);
    if (!l) return exec_fail(l.error());
    auto r = display_scalar(right);
    if (!r) return exec_fail(r.error());
    return RuntimeValue::scalar(Value(*l + *r));
  }
  if (!left.is_number() || !right.is_number()) {
    return exec_fail(type_err("arithmetic on non-numeric operands"));
  }
  auto li = left.integer_like();
  auto ri = right.integer_like();
  // Two integers stay exact, so 7 / 2 is 3. One float operand turns both into doubles, giving 3.5
  // for 7 / 2.0, and an integer beyond 2^53 may be rounded on the way.
  if (li && ri && op != BinOp::Pow) return integer_arith(op, *li, *ri);
  return RuntimeValue::scalar(Value(float_arith(op, left.number_as_f64(), right.number_as_f64())));
}

bool values_equal(const RuntimeValue& a, const RuntimeValue& b) {
  NoWork none;
  return equal_with(a, b, none);
}

bool values_equal(const RuntimeValue& a, const RuntimeValue& b, CompareWork& work) {
  return equal_with(a, b, work);
}

// The order behind `<` and its kin: defined for two strings or two numbers, and empty for other
// pairs or when a NaN is involved. Sorting uses `cmp_one`, which has an answer for every pair.
std::optional<std::weak_ordering> compare(const RuntimeValue& a, const RuntimeValue& b) {
  const std::string* sa = a.if_string();
  const std::string* sb = b.if_string();
  if (sa && sb) {
    const int c = sa->compare(*sb);
    return c < 0 ? std::weak_ordering::less
                 : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
  }
  if (a.is_number() && b.is_number()) return compare_numbers(a, b);
  return std::nullopt;
}

std::partial_ordering compare_integer_with_double(int64_t i, double d) {
  // NaN must be caught here, since `integer_against_double` would go on to cast it to an integer.
  if (std::isnan(d)) return std::partial_ordering::unordered;
  return integer_against_double(i, d);
}

bool ordering_matches(BinOp op, std::weak_ordering ord) {
  switch (op) {
    case BinOp::Lt:
      return ord < 0;
    case BinOp::Le:
      return ord <= 0;
    case BinOp::Gt:
      return ord > 0;
    case BinOp::Ge:
      return ord >= 0;
    // Equality operators aren't answered from an ordering; `comparison_with` handles them before
    // it gets here.
    default:
      return false;
  }
}

// Returns an offset from the start of `text`, not from `from`: searching "abcabc" for "bc" from 2
// gives 4. `from` may equal the text's length, where an empty needle still matches; beyond it
// nothing does.
size_t find_text(std::string_view text, std::string_view needle, size_t from) {
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  // glibc's memmem is linear: the two-way algorithm for long needles, a bounded shift table for
  // short ones.
  const void* hit = memmem(text.data() + from, text.size() - from, needle.data(), needle.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - text.data());
}

// An empty right-hand string satisfies each of the three predicates. Nulls are expected to have
// been handled by the caller, as here they would fail as non-strings.
ExecResult<RuntimeValue> string_predicate(BinOp op, const RuntimeValue& left,
                                          const RuntimeValue& right) {
  const std::string* l = left.if_string();
  const std::string* r = right.if_string();
  if (l == nullptr || r == nullptr) return exec_fail(type_err("string predicate expects strings"));
  const std::string_view s(*l);
  switch (op) {
    case BinOp::StartsWith:
      return boolean(s.starts_with(*r));
    case BinOp::EndsWith:
      return boolean(s.ends_with(*r));
    default:
      return boolean(find_text(s, *r) != std::string_view::npos);
  }
}

// NaN and the infinities have no decimal digits, so they are spelled out before the decimal
// formatter is called.
std::string format_float(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  return common::plain_decimal(d);
}

ExecError value_too_large() {
  return type_err(
      fmt::format("a value built by a statement takes at most {} bytes", kMaxValueBytes));
}

// Text form of a scalar for concatenation: strings come back as they are, without quotes, and
// timestamps as their plain integer. Null, lists, maps and graph values are errors.
ExecResult<std::string> display_scalar(const RuntimeValue& v) {
  if (const Value* s = v.if_scalar()) {
    switch (s->kind()) {
      case Value::Kind::Int:
        return std::to_string(s->as_int());
      case Value::Kind::Timestamp:
        return std::to_string(s->as_timestamp());
      case Value::Kind::Float:
        return format_float(s->as_float());
      case Value::Kind::String:
        return s->as_string();
      case Value::Kind::Bool:
        return std::string(s->as_bool() ? "true" : "false");
      default:
        break;
    }
  }
  return exec_fail(type_err(fmt::format("cannot render {} as text", v.display())));
}

std::weak_ordering cmp_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                            std::span<const bool> descending) {
  NoWork none;
  return cmp_positions(a, b, descending, none);
}

std::weak_ordering cmp_keys(std::span<const RuntimeValue> a, std::span<const RuntimeValue> b,
                            std::span<const bool> descending, CompareWork& work) {
  // One unit for the call itself, so that a sort over numbers or short strings, whose comparisons
  // spend nothing, is still counted.
  work.spend();
  return cmp_positions(a, b, descending, work);
}

}  // namespace kelvarin::exec
