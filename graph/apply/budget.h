// `AuthorizationBudget`: the read budget of one applied batch or one pre-proposal check.
//
// Every row a budgeted point read finds, and every row a bounded scan takes into a page, is
// charged here: one row plus its key and value bytes. The budget is shared by all reads of the
// batch in the order they run, so the point at which a batch runs out is the same on every
// replica that applies it to the same state. Absent keys cost nothing.
#pragma once

#include <cstdint>

#include "graph/error.h"

namespace kelvarin::graph::apply {

class EndpointIncidenceMemo;

// The hard caps: a larger maximum never raises them.
inline constexpr uint64_t kMaxBudgetRows = 1'000'000'000;
inline constexpr uint64_t kMaxBudgetBytes = uint64_t{1} << 40;

// The texts naming the exhausted limit inside "graph authorization scan exceeds {} limit".
inline constexpr const char* kRowCountLimit = "row-count";
inline constexpr const char* kByteCountLimit = "byte-count";

struct AuthorizationBudget {
  uint64_t max_rows = kMaxBudgetRows;
  uint64_t max_bytes = kMaxBudgetBytes;
  uint64_t rows_read = 0;
  uint64_t bytes_read = 0;
  // Set by the apply body and the pre-proposal check: what the batch's endpoint summary checks
  // have proved so far (see `EndpointIncidenceMemo`); none elsewhere.
  EndpointIncidenceMemo* endpoints = nullptr;

  // The limits in force: the maxima capped again at the hard caps.
  uint64_t row_cap() const { return max_rows < kMaxBudgetRows ? max_rows : kMaxBudgetRows; }
  uint64_t byte_cap() const { return max_bytes < kMaxBudgetBytes ? max_bytes : kMaxBudgetBytes; }

  // Charges one found row of the given key and value lengths. The counters keep their new values
  // when the charge fails (the failure ends the batch anyway). The row cap's worth of rows passes;
  // the next row fails with "row-count". Bytes above the byte cap fail with "byte-count".
  GraphStatus charge(uint64_t key_len, uint64_t value_len);
  // `rows` charges of one row of the given lengths each, with the counters and the failure that
  // charging them one by one gives.
  GraphStatus charge_rows(uint64_t rows, uint64_t key_len, uint64_t value_len);

  friend bool operator==(const AuthorizationBudget&, const AuthorizationBudget&) = default;
};

}  // namespace kelvarin::graph::apply
