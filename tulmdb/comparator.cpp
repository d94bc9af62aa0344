#include "tulmdb/comparator.h"

#include <cstdint>

#include "common/coding.h"

namespace kelvarin::tulmdb {

namespace {

template <typename T>
int three_way(T a, T b) {
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool is_negative_int64_key(std::string_view k) {
  return k.size() == 8 && (static_cast<uint8_t>(k[0]) & 0x80) != 0;
}

// True for the keys that sort bytewise below the 8-byte key zero: zero to seven 00 bytes.
bool is_short_zero_run(std::string_view k) {
  if (k.size() >= 8) return false;
  for (char c : k) {
    if (c != 0) return false;
  }
  return true;
}

inline uint8_t fold(uint8_t c) {
  return (c >= 0x41 && c <= 0x5A) ? static_cast<uint8_t>(c + 0x20) : c;
}

}  // namespace

int Uint64Cmp::compare(std::string_view a, std::string_view b) const {
  if (a.size() == 8 && b.size() == 8)
    return three_way(common::get_be64(a.data()), common::get_be64(b.data()));
  return bytewise_compare(a, b);
}

int Int64Cmp::compare(std::string_view a, std::string_view b) const {
  if (a.size() == 8 && b.size() == 8) {
    return three_way(static_cast<int64_t>(common::get_be64(a.data())),
                     static_cast<int64_t>(common::get_be64(b.data())));
  }
  // At most one of the two is an 8-byte key here. A negative one sits just below the 8-byte key
  // zero: above the short all-zero keys, below everything else (see the header).
  if (is_negative_int64_key(a)) return is_short_zero_run(b) ? 1 : -1;
  if (is_negative_int64_key(b)) return is_short_zero_run(a) ? -1 : 1;
  return bytewise_compare(a, b);
}

int CaseInsensitive::compare(std::string_view a, std::string_view b) const {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    uint8_t x = fold(static_cast<uint8_t>(a[i]));
    uint8_t y = fold(static_cast<uint8_t>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return three_way(a.size(), b.size());
}

std::shared_ptr<const Comparator> comparator_by_name(std::string_view name) {
  if (name.empty() || name == "memcmp") return std::make_shared<Bytewise>();
  if (name == "lexicographic") return std::make_shared<Lexicographic>();
  if (name == "uint64") return std::make_shared<Uint64Cmp>();
  if (name == "int64") return std::make_shared<Int64Cmp>();
  if (name == "reverse") return std::make_shared<ReverseBytewise>();
  if (name == "case_insensitive") return std::make_shared<CaseInsensitive>();
  return nullptr;
}

}  // namespace kelvarin::tulmdb
