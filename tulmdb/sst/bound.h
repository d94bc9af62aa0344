// The ends of an iterator's key range, on their own so that the table iterator can keep to them
// without the iterator's header.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace kelvarin::tulmdb {

// One end of an iterator's key range.
struct Bound {
  enum class Kind : uint8_t { Unbounded, Included, Excluded };
  Kind kind = Kind::Unbounded;
  std::string key;

  static Bound unbounded() { return {}; }
  static Bound included(std::string k) { return {Kind::Included, std::move(k)}; }
  static Bound excluded(std::string k) { return {Kind::Excluded, std::move(k)}; }

  // For an upper bound: whether a key that compares `c` to the bound's key (as compare(key,
  // bound) does) lies past it.
  bool above(int c) const {
    return (kind == Kind::Included && c > 0) || (kind == Kind::Excluded && c >= 0);
  }
  // For a lower bound: whether such a key lies before it.
  bool below(int c) const {
    return (kind == Kind::Included && c < 0) || (kind == Kind::Excluded && c <= 0);
  }
};

// Both ends of a walk, shared by the iterator with the table iterators under it, which then
// never load a block that holds no key within them.
struct WalkBounds {
  Bound lower;
  Bound upper;
};

}  // namespace kelvarin::tulmdb
