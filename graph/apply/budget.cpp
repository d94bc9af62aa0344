/*
 * Charges rows and bytes to a budget. Counters advance before the limits are tested, so a failed
 * charge can still show in them, and a bulk charge falls back to single charges wherever a limit
 * could be reached.
 */
#include "graph/apply/budget.h"

#include <limits>

namespace kelvarin::graph::apply {

namespace {

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

// a + b, or nothing when the sum does not fit.
bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) {
  return __builtin_add_overflow(a, b, sum);
}

}  // namespace

GraphStatus AuthorizationBudget::charge(uint64_t key_len, uint64_t value_len) {
  if (rows_read == kU64Max) return graph_fail(GraphError::resource_limit(kRowCountLimit));
  const uint64_t old_rows = rows_read;
  rows_read = old_rows + 1;
  uint64_t row_bytes = 0;
  uint64_t new_bytes = 0;
  if (add_overflows(key_len, value_len, &row_bytes) ||
      add_overflows(bytes_read, row_bytes, &new_bytes)) {
    return graph_fail(GraphError::resource_limit(kByteCountLimit));
  }
  bytes_read = new_bytes;
  // The count before this row is compared: with a cap of 100, the 100th row sees 99 and passes,
  // the 101st sees 100 and fails.
  if (old_rows >= row_cap()) return graph_fail(GraphError::resource_limit(kRowCountLimit));
  if (new_bytes > byte_cap()) return graph_fail(GraphError::resource_limit(kByteCountLimit));
  return {};
}

GraphStatus AuthorizationBudget::charge_rows(uint64_t rows, uint64_t key_len, uint64_t value_len) {
  // At once when no row of them can reach a limit, else one at a time.
  uint64_t row_bytes = 0;
  // Each counter is compared with its cap before the subtraction, which therefore cannot wrap, and
  // dividing keeps the product below from overflowing.
  if (!add_overflows(key_len, value_len, &row_bytes) && rows_read <= row_cap() &&
      rows <= row_cap() - rows_read && bytes_read <= byte_cap() &&
      (row_bytes == 0 || rows <= (byte_cap() - bytes_read) / row_bytes)) {
    rows_read += rows;
    bytes_read += rows * row_bytes;
    return {};
  }
  for (uint64_t i = 0; i < rows; ++i) {
    if (auto c = charge(key_len, value_len); !c) return c;
  }
  return {};
}

}  // namespace kelvarin::graph::apply
