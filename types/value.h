// `Value`: the dynamically typed property value shared by every subsystem (node and edge
// attributes, query parameters and results, range-index keys).
//
// A value owns its payload; copies are deep. Map entries are always kept in ascending order of
// their key bytes (std::string compares bytes as unsigned), and everything that walks a map
// (iteration, equality, conversion, encoding) does so in that order.
//
// This header is included almost everywhere: keep it free of heavy includes.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/display_formatter.h"

namespace kelvarin::types {

class Value;

using ValueList = std::vector<Value>;
// Transparent comparator: lookups by std::string_view need no temporary string.
using ValueMap = std::map<std::string, Value, std::less<>>;

// Payload of a `Timestamp` value: microseconds since the Unix epoch (UTC). A distinct type so
// that an integer and a point in time never convert into each other by accident.
struct Timestamp {
  int64_t micros = 0;
  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

// Signed integer types that construct an Int. Not char: a character is no number.
template <typename I>
concept SignedInteger = std::is_integral_v<I> && std::is_signed_v<I> && !std::is_same_v<I, char>;

class Value {
 public:
  // In declared order; the numeric values are the variant indexes.
  enum class Kind : uint8_t { Null, Bool, Int, Float, String, Timestamp, List, Map };

  // The alternatives, one per Kind, in the same order; `visit` hands one of these to its visitor.
  using Repr = std::variant<std::monostate, bool, int64_t, double, std::string, Timestamp,
                            ValueList, ValueMap>;

  // Null.
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <SignedInteger I>
  Value(I i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Timestamp t) : v_(t) {}
  Value(ValueList l) : v_(std::move(l)) {}
  Value(ValueMap m) : v_(std::move(m)) {}
  // No pointer may silently become a Bool.
  template <typename T>
  Value(T*) = delete;

  static Value timestamp(int64_t micros) { return Value(Timestamp{micros}); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  // "Null", "Bool", "Int", "Float", "String", "Timestamp", "List", "Map".
  static std::string_view kind_name(Kind k);

  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_int() const { return kind() == Kind::Int; }
  bool is_float() const { return kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_timestamp() const { return kind() == Kind::Timestamp; }
  bool is_list() const { return kind() == Kind::List; }
  bool is_map() const { return kind() == Kind::Map; }

  // Pointers to the payload, or nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const int64_t* if_int() const { return std::get_if<int64_t>(&v_); }
  const double* if_float() const { return std::get_if<double>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Timestamp* if_timestamp() const { return std::get_if<Timestamp>(&v_); }
  const ValueList* if_list() const { return std::get_if<ValueList>(&v_); }
  ValueList* if_list() { return std::get_if<ValueList>(&v_); }
  const ValueMap* if_map() const { return std::get_if<ValueMap>(&v_); }
  ValueMap* if_map() { return std::get_if<ValueMap>(&v_); }

  // The payload; asking for the wrong kind is a broken invariant of the caller and aborts.
  bool as_bool() const { return *checked<bool>(Kind::Bool); }
  int64_t as_int() const { return *checked<int64_t>(Kind::Int); }
  double as_float() const { return *checked<double>(Kind::Float); }
  const std::string& as_string() const { return *checked<std::string>(Kind::String); }
  int64_t as_timestamp() const { return checked<Timestamp>(Kind::Timestamp)->micros; }
  const ValueList& as_list() const { return *checked<ValueList>(Kind::List); }
  ValueList& as_list() { return *checked<ValueList>(Kind::List); }
  const ValueMap& as_map() const { return *checked<ValueMap>(Kind::Map); }
  ValueMap& as_map() { return *checked<ValueMap>(Kind::Map); }

  template <typename F>
  decltype(auto) visit(F&& f) const {
    return std::visit(std::forward<F>(f), v_);
  }
  template <typename F>
  decltype(auto) visit(F&& f) {
    return std::visit(std::forward<F>(f), v_);
  }
  const Repr& repr() const { return v_; }

  // Deep copy: text, lists and maps are duplicated (the copy constructor does the same).
  Value clone() const { return *this; }

  // Value equality: kinds must match (Int 1, Float 1.0 and Timestamp 1 are unequal); floats
  // compare as IEEE doubles, so NaN equals nothing, not even itself, and -0.0 equals +0.0; lists
  // element-wise in order; maps entry-wise in key order. Not reflexive for values holding a NaN.
  bool eq(const Value& other) const;
  friend bool operator==(const Value& a, const Value& b) { return a.eq(b); }

  // Diagnostic text for log lines and error details only, e.g.
  // Map({"k": List([Int(1), String("x")])}). Nothing parses it.
  std::string display() const;

 private:
  template <typename T>
  T* checked(Kind want) const {
    auto* p = std::get_if<T>(const_cast<Repr*>(&v_));
    if (p == nullptr) wrong_kind(want, kind());
    return p;
  }
  [[noreturn]] static void wrong_kind(Kind want, Kind have);

  Repr v_;
};

std::ostream& operator<<(std::ostream& os, const Value& v);

}  // namespace kelvarin::types

KELVARIN_DISPLAY_FORMATTER(kelvarin::types::Value);
