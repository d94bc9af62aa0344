// Compiled with the host's instruction set (see CMakeLists.txt): the peer library picks its SIMD
// distance kernels at compile time.
#include "bench/hnsw_bench_peer.h"

#include <hnswlib/hnswlib.h>

#include <algorithm>

namespace kelvarin::bench {
namespace {

// Adapts an hnswlib inner-product index to the PeerHnsw interface, built empty with a fixed
// capacity or read back from a saved file, and turns each search's heap into a plain list of
// labels.
class HnswlibPeer final : public PeerHnsw {
 public:
  HnswlibPeer(size_t dim, size_t max_elements)
      : space_(dim), index_(&space_, max_elements, 16, 200) {}
  HnswlibPeer(size_t dim, const std::string& path) : space_(dim), index_(&space_, path) {}
  void save(const std::string& path) override { index_.saveIndex(path); }
  void add(const float* vec, uint32_t label) override { index_.addPoint(vec, label); }
  void set_ef(size_t ef) override { index_.setEf(ef); }
  std::vector<uint32_t> search(const float* query, size_t k) const override {
    auto heap = index_.searchKnn(query, k);
    std::vector<uint32_t> out(heap.size());
    // The heap keeps the farthest match on top, so filling from the back leaves the best first: of
    // 3 results, the first popped goes to out[2]. An empty heap skips the loop.
    for (size_t i = heap.size(); i-- > 0; heap.pop())
      out[i] = static_cast<uint32_t>(heap.top().second);
    return out;
  }

 private:
  // Must stay declared before index_, whose constructor takes its address; members are initialised
  // in declaration order.
  hnswlib::InnerProductSpace space_;
  hnswlib::HierarchicalNSW<float> index_;
};

}  // namespace

std::unique_ptr<PeerHnsw> PeerHnsw::create(size_t dim, size_t max_elements) {
  return std::make_unique<HnswlibPeer>(dim, max_elements);
}

std::unique_ptr<PeerHnsw> PeerHnsw::load(size_t dim, const std::string& path) {
  return std::make_unique<HnswlibPeer>(dim, path);
}

}  // namespace kelvarin::bench
