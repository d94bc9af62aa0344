// Key comparators: the order of a column family's user keys, chosen by name when the column family
// is created and fixed for its life. Six are built in; none can be registered.
//
// Keys are byte strings carried in std::string_view. `compare` returns a negative number, zero or a
// positive number. Callers that want a fast path ask `is_bytewise` and skip the virtual call.
#pragma once

#include <cstring>
#include <memory>
#include <string_view>

#include "common/coding.h"

namespace kelvarin::tulmdb {

class Comparator {
 public:
  virtual ~Comparator() = default;
  virtual int compare(std::string_view a, std::string_view b) const = 0;
  virtual std::string_view name() const = 0;
  virtual bool is_bytewise() const { return false; }
  // Whether two keys it calls equal are always the same bytes. A table's filter holds the bytes
  // of its keys as written, so where equal keys can differ in bytes it cannot turn a read away.
  virtual bool equal_keys_share_bytes() const { return true; }
  // The type name: "Bytewise", "Int64Cmp", ...
  virtual std::string_view debug() const = 0;
};

// Unsigned byte order over the common length; on an equal common prefix the shorter key first.
// Eight bytes at a time as big-endian numbers: keys are short, and a library call per comparison
// costs more than the comparison itself in merges and searches.
inline int bytewise_compare(std::string_view a, std::string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = common::get_be64(a.data() + i);
    const uint64_t y = common::get_be64(b.data() + i);
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < n && n >= 8) {
    // The rest as the last eight bytes of the common length: those before `i` are equal, so they
    // cannot decide, and one word costs less than a byte loop over up to seven.
    const uint64_t x = common::get_be64(a.data() + n - 8);
    const uint64_t y = common::get_be64(b.data() + n - 8);
    if (x != y) return x < y ? -1 : 1;
    i = n;
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

class Bytewise final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override {
    return bytewise_compare(a, b);
  }
  std::string_view name() const override { return "memcmp"; }
  bool is_bytewise() const override { return true; }
  std::string_view debug() const override { return "Bytewise"; }
};

class Lexicographic final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override {
    return bytewise_compare(a, b);
  }
  std::string_view name() const override { return "lexicographic"; }
  bool is_bytewise() const override { return true; }
  std::string_view debug() const override { return "Lexicographic"; }
};

// Two 8-byte keys compare as unsigned big-endian numbers (which is their byte order); any other
// pair compares bytewise. This is a total order.
class Uint64Cmp final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override;
  std::string_view name() const override { return "uint64"; }
  std::string_view debug() const override { return "Uint64Cmp"; }
};

// Two 8-byte keys compare as signed (two's complement) big-endian numbers; two keys that are not
// both 8 bytes long compare bytewise.
//
// Read literally, "numbers for 8-byte pairs, bytes otherwise" is not a consistent order once key
// lengths are mixed: -1 < 1 as numbers, 1 (00..01) < the 9-byte key 80 00.. bytewise, and that key
// < -1 (FF..FF) bytewise, a cycle. We keep every pair that does not involve a negative 8-byte key
// exactly as bytewise, and give negative 8-byte keys the one place that fits both rules: the gap
// just before the 8-byte key zero (00 x8). In byte order only keys of zero to seven 00 bytes lie
// below that key and nothing lies between them and it, so a negative 8-byte key is greater than
// those short all-zero keys and smaller than every other key of another length. The result is a
// total order. Even so, nothing in the engine sorts with a comparator through std::sort.
class Int64Cmp final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override;
  std::string_view name() const override { return "int64"; }
  std::string_view debug() const override { return "Int64Cmp"; }
};

// The exact reverse of bytewise: compare(a, b) = bytewise(b, a); of two keys where one is a prefix
// of the other, the longer comes first.
class ReverseBytewise final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override {
    return bytewise_compare(b, a);
  }
  std::string_view name() const override { return "reverse"; }
  std::string_view debug() const override { return "ReverseBytewise"; }
};

// Bytewise after folding the 26 ASCII capitals to lower case; no other byte changes.
class CaseInsensitive final : public Comparator {
 public:
  int compare(std::string_view a, std::string_view b) const override;
  std::string_view name() const override { return "case_insensitive"; }
  bool equal_keys_share_bytes() const override { return false; }
  std::string_view debug() const override { return "CaseInsensitive"; }
};

// "memcmp" and "" give Bytewise; "lexicographic", "uint64", "int64", "reverse",
// "case_insensitive" the matching types; any other name nullptr. Case-sensitive; a new instance
// per call.
std::shared_ptr<const Comparator> comparator_by_name(std::string_view name);

}  // namespace kelvarin::tulmdb
