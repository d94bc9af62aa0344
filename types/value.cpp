/*
 * Implements the parts of the dynamic value that depend on its kind: naming, equality and
 * diagnostic text. Each is a switch over the kind, which is the index of the variant's active
 * alternative. Equality and display recurse into lists and maps, so their depth follows the
 * nesting of the value. Display threads one output string through the whole recursion, and the
 * stream operator prints that same text.
 */
#include "types/value.h"

#include <fmt/core.h>

#include <ostream>

#include "common/error.h"
#include "common/text.h"

namespace kelvarin::types {

std::string_view Value::kind_name(Kind k) {
  switch (k) {
    case Kind::Null:
      return "Null";
    case Kind::Bool:
      return "Bool";
    case Kind::Int:
      return "Int";
    case Kind::Float:
      return "Float";
    case Kind::String:
      return "String";
    case Kind::Timestamp:
      return "Timestamp";
    case Kind::List:
      return "List";
    case Kind::Map:
      return "Map";
  }
  // Reached only by a number outside the enumerators, such as the one kind() gives for a variant
  // left valueless by an exception.
  return "?";
}

// Must not return: checked() would otherwise hand a null pointer to an accessor that dereferences
// it. Calling as_int() on a Float reports "Value accessed as Int but holds Float".
void Value::wrong_kind(Kind want, Kind have) {
  KV_FATAL(fmt::format("Value accessed as {} but holds {}", kind_name(want), kind_name(have)));
}

bool Value::eq(const Value& other) const {
  // From here on both sides hold the same alternative, so the std::get calls on `other` cannot
  // throw.
  if (v_.index() != other.v_.index()) return false;
  switch (kind()) {
    case Kind::Null:
      return true;
    case Kind::Bool:
      return std::get<bool>(v_) == std::get<bool>(other.v_);
    case Kind::Int:
      return std::get<int64_t>(v_) == std::get<int64_t>(other.v_);
    case Kind::Float:
      // IEEE comparison on purpose: NaN != NaN and -0.0 == +0.0.
      return std::get<double>(v_) == std::get<double>(other.v_);
    case Kind::String:
      return std::get<std::string>(v_) == std::get<std::string>(other.v_);
    case Kind::Timestamp:
      return std::get<Timestamp>(v_) == std::get<Timestamp>(other.v_);
    case Kind::List: {
      const auto& a = std::get<ValueList>(v_);
      const auto& b = std::get<ValueList>(other.v_);
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!a[i].eq(b[i])) return false;
      }
      return true;
    }
    case Kind::Map: {
      const auto& a = std::get<ValueMap>(v_);
      const auto& b = std::get<ValueMap>(other.v_);
      if (a.size() != b.size()) return false;
      // Equal sizes let one end check serve both iterators. Both maps walk in ascending key order,
      // so equal maps line up entry by entry whatever order they were filled in.
      for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
        if (ia->first != ib->first || !ia->second.eq(ib->second)) return false;
      }
      return true;
    }
  }
  return false;
}

namespace {

// Quoted text with the characters that would make a log line ambiguous escaped; other bytes,
// UTF-8 sequences included, pass through.

void append_display(std::string& out, const Value& v) {
  // The kind name comes first in each form, so Null is already complete here and the other kinds
  // add their payload in parentheses.
  out += Value::kind_name(v.kind());
  switch (v.kind()) {
    case Value::Kind::Null:
      return;
    case Value::Kind::Bool:
      out += v.as_bool() ? "(true)" : "(false)";
      return;
    case Value::Kind::Int:
      fmt::format_to(std::back_inserter(out), "({})", v.as_int());
      return;
    case Value::Kind::Float:
      fmt::format_to(std::back_inserter(out), "({})", v.as_float());
      return;
    case Value::Kind::String:
      out.push_back('(');
      common::append_quoted(out, v.as_string());
      out.push_back(')');
      return;
    case Value::Kind::Timestamp:
      // Prints the raw microsecond count, not a calendar date.
      fmt::format_to(std::back_inserter(out), "({})", v.as_timestamp());
      return;
    case Value::Kind::List: {
      out += "([";
      bool first = true;
      for (const Value& e : v.as_list()) {
        if (!first) out += ", ";
        first = false;
        // Elements append to the same string, so nested values print with their own kind names, as
        // in List([Int(1), Null]).
        append_display(out, e);
      }
      out += "])";
      return;
    }
    case Value::Kind::Map: {
      out += "({";
      bool first = true;
      for (const auto& [k, e] : v.as_map()) {
        if (!first) out += ", ";
        first = false;
        common::append_quoted(out, k);
        out += ": ";
        append_display(out, e);
      }
      out += "})";
      return;
    }
  }
}

}  // namespace

std::string Value::display() const {
  std::string out;
  append_display(out, *this);
  return out;
}

std::ostream& operator<<(std::ostream& os, const Value& v) { return os << v.display(); }

}  // namespace kelvarin::types
