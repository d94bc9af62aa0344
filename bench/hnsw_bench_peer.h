// The peer library of hnsw_bench behind a small interface, so that its header (and the
// instruction-set flags it needs to use its SIMD kernels) stay in one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvarin::bench {

class PeerHnsw {
 public:
  // Inner product over `dim` floats, M 16, ef_construction 200.
  static std::unique_ptr<PeerHnsw> create(size_t dim, size_t max_elements);
  // An index written by save().
  static std::unique_ptr<PeerHnsw> load(size_t dim, const std::string& path);
  virtual void save(const std::string& path) = 0;
  virtual ~PeerHnsw() = default;
  virtual void add(const float* vec, uint32_t label) = 0;
  virtual void set_ef(size_t ef) = 0;
  // Labels of the k nearest, best first.
  virtual std::vector<uint32_t> search(const float* query, size_t k) const = 0;
};

}  // namespace kelvarin::bench
