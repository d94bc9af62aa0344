// The cosine kernels, compiled once per instruction set and chosen at run time.
//
// Each sum is split into kPartials partial sums: element i always goes to partial i mod kPartials,
// in element order, and the partials are combined in one fixed pairwise order. A register of N
// lanes simply holds N neighbouring partials, so every instruction set (and the scalar reference)
// performs the same single-precision operations in the same order and gives the same bits.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "index/hnsw/cosine_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>
#include <hwy/targets.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "index/hnsw/cosine.h"

#ifndef KELVARIN_INDEX_HNSW_COSINE_PARTIALS
#define KELVARIN_INDEX_HNSW_COSINE_PARTIALS
namespace kelvarin::index::hnsw::detail {
// 32 partials give every instruction set several independent addition chains per sum.
constexpr size_t kPartials = 32;

// The fixed combination order of the partials: halves added pairwise until one is left.
inline float combine_partials(float* p) {
  for (size_t step = kPartials / 2; step >= 1; step /= 2) {
    for (size_t i = 0; i < step; ++i) p[i] = p[i] + p[i + step];
  }
  return p[0];
}
}  // namespace kelvarin::index::hnsw::detail
#endif

HWY_BEFORE_NAMESPACE();
namespace kelvarin::index::hnsw {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
using detail::kPartials;

using D = hn::CappedTag<float, kPartials>;
constexpr size_t kLanes = hn::MaxLanes(D());
static_assert(kPartials % kLanes == 0, "a register must hold a whole number of partials");
constexpr size_t kRegs = kPartials / kLanes;

// Adds the products of the last n % kPartials elements to partials 0, 1, … (lanes past the end
// keep their value: adding a zero product could turn a −0 partial into +0), then folds the
// registers pairwise, which is the first steps of combine_partials done a register at a time.
// Returns the one register left, holding partials 0..kLanes−1 of the remaining steps.
template <class F>
hn::Vec<D> TailAndFold(hn::Vec<D>* acc, const float* a, const float* b, size_t rem, F product) {
  const D d;
  if (rem != 0) {
    HWY_ALIGN float ta[kPartials] = {}, tb[kPartials] = {};
    for (size_t t = 0; t < rem; ++t) ta[t] = a[t], tb[t] = b[t];
    for (size_t r = 0; r < kRegs && r * kLanes < rem; ++r) {
      const auto p = product(hn::Load(d, ta + r * kLanes), hn::Load(d, tb + r * kLanes));
      acc[r] = hn::IfThenElse(hn::FirstN(d, rem - r * kLanes), hn::Add(acc[r], p), acc[r]);
    }
  }
  for (size_t half = kRegs / 2; half >= 1; half /= 2) {
    for (size_t r = 0; r < half; ++r) acc[r] = hn::Add(acc[r], acc[r + half]);
  }
  return acc[0];
}

// The remaining combination steps of one register's lanes, in combine_partials' order.
float FinishLanes(hn::Vec<D> v) {
  HWY_ALIGN float p[kLanes];
  hn::Store(v, D(), p);
  for (size_t step = kLanes / 2; step >= 1; step /= 2) {
    for (size_t i = 0; i < step; ++i) p[i] = p[i] + p[i + step];
  }
  return p[0];
}

CosineSums SumsImpl(const float* a, const float* b, size_t n) {
  const D d;
  using V = hn::Vec<D>;
  V ab[kRegs], a2[kRegs], b2[kRegs];
  for (size_t r = 0; r < kRegs; ++r) ab[r] = a2[r] = b2[r] = hn::Zero(d);
  size_t i = 0;
  for (; i + kPartials <= n; i += kPartials) {
    for (size_t r = 0; r < kRegs; ++r) {
      const V va = hn::LoadU(d, a + i + r * kLanes);
      const V vb = hn::LoadU(d, b + i + r * kLanes);
      // Separate multiply and add: a fused multiply-add would round differently from the
      // instruction sets that have none.
      ab[r] = hn::Add(ab[r], hn::Mul(va, vb));
      a2[r] = hn::Add(a2[r], hn::Mul(va, va));
      b2[r] = hn::Add(b2[r], hn::Mul(vb, vb));
    }
  }
  const size_t rem = n - i;
  const V fab = TailAndFold(ab, a + i, b + i, rem, [](V x, V y) { return hn::Mul(x, y); });
  const V fa2 = TailAndFold(a2, a + i, b + i, rem, [](V x, V) { return hn::Mul(x, x); });
  const V fb2 = TailAndFold(b2, a + i, b + i, rem, [](V, V y) { return hn::Mul(y, y); });
  return CosineSums{FinishLanes(fab), FinishLanes(fa2), FinishLanes(fb2)};
}

// One step of the main loop over kPartials elements, with every register index a constant, so
// that the accumulators stay in registers (indexing them in a loop kept them on the stack, and
// every addition then waited for a store to reach the following load).
template <size_t... R>
HWY_INLINE void DotStep(std::index_sequence<R...>, hn::Vec<D>* acc, const float* a,
                        const float* b) {
  const D d;
  ((acc[R] = hn::Add(acc[R], hn::Mul(hn::LoadU(d, a + R * kLanes), hn::LoadU(d, b + R * kLanes)))),
   ...);
}

float DotImpl(const float* a, const float* b, size_t n) {
  const D d;
  using V = hn::Vec<D>;
  V acc[kRegs];
  for (size_t r = 0; r < kRegs; ++r) acc[r] = hn::Zero(d);
  size_t i = 0;
  for (; i + kPartials <= n; i += kPartials) {
    DotStep(std::make_index_sequence<kRegs>(), acc, a + i, b + i);
  }
  return FinishLanes(TailAndFold(acc, a + i, b + i, n - i, [](V x, V y) { return hn::Mul(x, y); }));
}
// DotImpl against several vectors at once: each keeps its own accumulators, filled with the same
// products in the same order, so each result has DotImpl's bits; `a` is loaded once for all.
template <size_t R, size_t... K>
HWY_INLINE void DotManyLane(std::index_sequence<K...>, hn::Vec<D> (*acc)[kRegs], hn::Vec<D> va,
                            const float* const* b, size_t off) {
  const D d;
  ((acc[K][R] = hn::Add(acc[K][R], hn::Mul(va, hn::LoadU(d, b[K] + off)))), ...);
}

template <size_t G, size_t... R>
HWY_INLINE void DotManyStep(std::index_sequence<R...>, hn::Vec<D> (*acc)[kRegs], const float* a,
                            const float* const* b, size_t i) {
  const D d;
  (DotManyLane<R>(std::make_index_sequence<G>(), acc, hn::LoadU(d, a + i + R * kLanes), b,
                  i + R * kLanes),
   ...);
}

template <size_t G>
void DotGroup(const float* a, const float* const* b, size_t n, float* out) {
  const D d;
  using V = hn::Vec<D>;
  V acc[G][kRegs];
  for (size_t g = 0; g < G; ++g) {
    for (size_t r = 0; r < kRegs; ++r) acc[g][r] = hn::Zero(d);
  }
  size_t i = 0;
  for (; i + kPartials <= n; i += kPartials) {
    DotManyStep<G>(std::make_index_sequence<kRegs>(), acc, a, b, i);
  }
  for (size_t g = 0; g < G; ++g) {
    out[g] = FinishLanes(
        TailAndFold(acc[g], a + i, b[g] + i, n - i, [](V x, V y) { return hn::Mul(x, y); }));
  }
}

void DotManyImpl(const float* a, const float* const* b, size_t count, size_t n, float* out) {
  // Three at a time keep every accumulator in a register where registers hold 8 lanes.
  size_t k = 0;
  for (; k + 3 <= count; k += 3) DotGroup<3>(a, b + k, n, out + k);
  if (count - k == 2) {
    DotGroup<2>(a, b + k, n, out + k);
  } else if (count - k == 1) {
    out[k] = DotImpl(a, b[k], n);
  }
}

// Integer products summed exactly, so every instruction set gives the same value. The lanes sum
// in 32 bits over blocks short enough that no sum of a block can pass them (65,536 products of at
// most 127² in magnitude); the blocks' sums add up in 64 bits.
int64_t DotI8Impl(const int8_t* a, const int8_t* b, size_t n) {
  const hn::ScalableTag<int16_t> d16;
  const hn::Rebind<int8_t, decltype(d16)> d8;
  const hn::Repartition<int32_t, decltype(d16)> d32;
  const size_t lanes = hn::Lanes(d16);
  constexpr size_t kBlock = size_t{1} << 16;
  int64_t total = 0;
  size_t i = 0;
  while (i + 2 * lanes <= n) {
    const size_t end = std::min(n, i + kBlock);
    auto s0 = hn::Zero(d32), s1 = hn::Zero(d32), t0 = hn::Zero(d32), t1 = hn::Zero(d32);
    for (; i + 2 * lanes <= end; i += 2 * lanes) {
      s0 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, a + i)),
                                         hn::PromoteTo(d16, hn::LoadU(d8, b + i)), s0, s1);
      t0 = hn::ReorderWidenMulAccumulate(d32, hn::PromoteTo(d16, hn::LoadU(d8, a + i + lanes)),
                                         hn::PromoteTo(d16, hn::LoadU(d8, b + i + lanes)), t0, t1);
    }
    total += hn::GetLane(hn::SumOfLanes(d32, hn::Add(hn::Add(s0, s1), hn::Add(t0, t1))));
  }
  for (; i < n; ++i) total += int32_t{a[i]} * int32_t{b[i]};
  return total;
}

const char* TargetNameImpl() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace kelvarin::index::hnsw
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace kelvarin::index::hnsw {

HWY_EXPORT(SumsImpl);
HWY_EXPORT(DotImpl);
HWY_EXPORT(DotManyImpl);
HWY_EXPORT(TargetNameImpl);
HWY_EXPORT(DotI8Impl);

int64_t dot_i8(const int8_t* a, const int8_t* b, size_t n) {
  return HWY_DYNAMIC_DISPATCH(DotI8Impl)(a, b, n);
}

int64_t dot_i8_reference(const int8_t* a, const int8_t* b, size_t n) {
  int64_t sum = 0;
  for (size_t i = 0; i < n; ++i) sum += int32_t{a[i]} * int32_t{b[i]};
  return sum;
}

CosineSums cosine_sums(const float* a, const float* b, size_t n) {
  return HWY_DYNAMIC_DISPATCH(SumsImpl)(a, b, n);
}

float dot(const float* a, const float* b, size_t n) {
  return HWY_DYNAMIC_DISPATCH(DotImpl)(a, b, n);
}

void dot_many(const float* a, const float* const* bs, size_t count, size_t n, float* out) {
  HWY_DYNAMIC_DISPATCH(DotManyImpl)(a, bs, count, n, out);
}

const char* cosine_kernel_target() { return HWY_DYNAMIC_DISPATCH(TargetNameImpl)(); }

CosineSums cosine_sums_reference(const float* a, const float* b, size_t n) {
  float pab[detail::kPartials] = {}, pa2[detail::kPartials] = {}, pb2[detail::kPartials] = {};
  for (size_t i = 0; i < n; ++i) {
    const size_t t = i % detail::kPartials;
    pab[t] = pab[t] + a[i] * b[i];
    pa2[t] = pa2[t] + a[i] * a[i];
    pb2[t] = pb2[t] + b[i] * b[i];
  }
  return CosineSums{detail::combine_partials(pab), detail::combine_partials(pa2),
                    detail::combine_partials(pb2)};
}

}  // namespace kelvarin::index::hnsw
#endif  // HWY_ONCE
