#include "zorv_datastore/data_store/vector_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ZORV_X86 1
#endif

namespace zorv_datastore::data_store::vector_scan {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kBlockBytes = std::size_t{8} << 20;

float* allocate(std::size_t bytes) {
  // aligned_alloc wants a size that is a multiple of the alignment.
  bytes = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  void* block = std::aligned_alloc(kHugePage, bytes);
  if (block == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Advice only: without transparent huge pages the block keeps ordinary pages.
  ::madvise(block, bytes, MADV_HUGEPAGE);
#endif
  return static_cast<float*>(block);
}

}  // namespace

RowMatrix::RowMatrix(RowMatrix&& other) noexcept
    : blocks_(std::move(other.blocks_)),
      dimension_(other.dimension_),
      rows_(std::exchange(other.rows_, 0)),
      block_shift_(other.block_shift_) {
  other.blocks_.clear();
}

RowMatrix& RowMatrix::operator=(RowMatrix&& other) noexcept {
  if (this != &other) {
    release();
    blocks_ = std::move(other.blocks_);
    other.blocks_.clear();
    dimension_ = other.dimension_;
    rows_ = std::exchange(other.rows_, 0);
    block_shift_ = other.block_shift_;
  }
  return *this;
}

RowMatrix::~RowMatrix() { release(); }

void RowMatrix::release() noexcept {
  for (float* block : blocks_) std::free(block);
  blocks_.clear();
}

std::size_t RowMatrix::block_bytes() const noexcept {
  return (std::size_t{1} << block_shift_) * dimension_ * sizeof(float);
}

void RowMatrix::set_dimension(std::size_t dimension) {
  if (dimension == dimension_) return;
  release();
  dimension_ = dimension;
  rows_ = 0;
  // As many rows as fit in a block, rounded down to a power of two (at least one row).
  const std::size_t row_bytes = std::max<std::size_t>(dimension * sizeof(float), 1);
  block_shift_ = 0;
  while ((row_bytes << (block_shift_ + 1)) <= kBlockBytes) ++block_shift_;
}

void RowMatrix::reserve(std::size_t rows) {
  if (dimension_ == 0) return;
  blocks_.reserve((rows >> block_shift_) + 1);
  while (capacity() < rows) blocks_.push_back(allocate(block_bytes()));
}

// ---- kernels ----
//
// A product has four accumulators of eight lanes (four of four in the portable kernel): blocks of
// 32 floats (16) feed them in turn, by fused multiply-add on AVX2 (multiply, then add, in the
// portable kernel); whole groups of eight (four) left over go to the first accumulator, then a last
// partial group padded with zeros, which adds nothing; the accumulators are summed in one fixed
// pattern. Four independent chains keep one row streaming at the memory's pace. Several queries
// against one row share the row's loads in registers, two at a time, and the row stays in the
// first-level cache for the next two; a product never depends on the others computed beside it.

namespace {

using v4 = float __attribute__((vector_size(16)));

inline v4 load4(const float* p) noexcept {
  v4 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// The first `count` (< 4) floats at `p`, zeros after them.
inline v4 load_tail4(const float* p, std::size_t count) noexcept {
  float lanes[4] = {};
  std::memcpy(lanes, p, count * sizeof(float));
  return load4(lanes);
}

template <std::size_t Q>
void dots_portable(const float* const* queries, const float* row, std::size_t n, float* out) noexcept {
  v4 acc[Q][4] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v4 r0 = load4(row + i), r1 = load4(row + i + 4), r2 = load4(row + i + 8), r3 = load4(row + i + 12);
    for (std::size_t q = 0; q < Q; ++q) {
      const float* query = queries[q] + i;
      acc[q][0] += load4(query) * r0;
      acc[q][1] += load4(query + 4) * r1;
      acc[q][2] += load4(query + 8) * r2;
      acc[q][3] += load4(query + 12) * r3;
    }
  }
  for (; i + 4 <= n; i += 4) {
    const v4 r = load4(row + i);
    for (std::size_t q = 0; q < Q; ++q) acc[q][0] += load4(queries[q] + i) * r;
  }
  if (i < n) {
    const v4 r = load_tail4(row + i, n - i);
    for (std::size_t q = 0; q < Q; ++q) acc[q][0] += load_tail4(queries[q] + i, n - i) * r;
  }
  for (std::size_t q = 0; q < Q; ++q) {
    const v4 sum = (acc[q][0] + acc[q][1]) + (acc[q][2] + acc[q][3]);
    out[q] = (sum[0] + sum[1]) + (sum[2] + sum[3]);
  }
}

#if ZORV_X86
__attribute__((target("avx2,fma"))) inline __m256i tail_mask(std::size_t count) noexcept {
  static constexpr int kLanes[16] = {-1, -1, -1, -1, -1, -1, -1, -1, 0, 0, 0, 0, 0, 0, 0, 0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kLanes + 8 - count));
}

template <std::size_t Q>
__attribute__((target("avx2,fma"))) void dots_avx2(const float* const* queries, const float* row, std::size_t n,
                                                   float* out) noexcept {
  __m256 acc[Q][4];
#pragma GCC unroll 2
  for (std::size_t q = 0; q < Q; ++q) {
    acc[q][0] = acc[q][1] = acc[q][2] = acc[q][3] = _mm256_setzero_ps();
  }
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    const __m256 r0 = _mm256_loadu_ps(row + i), r1 = _mm256_loadu_ps(row + i + 8);
    const __m256 r2 = _mm256_loadu_ps(row + i + 16), r3 = _mm256_loadu_ps(row + i + 24);
#pragma GCC unroll 2
    for (std::size_t q = 0; q < Q; ++q) {
      const float* query = queries[q] + i;
      acc[q][0] = _mm256_fmadd_ps(_mm256_loadu_ps(query), r0, acc[q][0]);
      acc[q][1] = _mm256_fmadd_ps(_mm256_loadu_ps(query + 8), r1, acc[q][1]);
      acc[q][2] = _mm256_fmadd_ps(_mm256_loadu_ps(query + 16), r2, acc[q][2]);
      acc[q][3] = _mm256_fmadd_ps(_mm256_loadu_ps(query + 24), r3, acc[q][3]);
    }
  }
  for (; i + 8 <= n; i += 8) {
    const __m256 r = _mm256_loadu_ps(row + i);
#pragma GCC unroll 2
    for (std::size_t q = 0; q < Q; ++q) acc[q][0] = _mm256_fmadd_ps(_mm256_loadu_ps(queries[q] + i), r, acc[q][0]);
  }
  if (i < n) {
    const __m256i mask = tail_mask(n - i);
    const __m256 r = _mm256_maskload_ps(row + i, mask);
#pragma GCC unroll 2
    for (std::size_t q = 0; q < Q; ++q) {
      acc[q][0] = _mm256_fmadd_ps(_mm256_maskload_ps(queries[q] + i, mask), r, acc[q][0]);
    }
  }
#pragma GCC unroll 2
  for (std::size_t q = 0; q < Q; ++q) {
    const __m256 sum = _mm256_add_ps(_mm256_add_ps(acc[q][0], acc[q][1]), _mm256_add_ps(acc[q][2], acc[q][3]));
    __m128 half = _mm_add_ps(_mm256_castps256_ps128(sum), _mm256_extractf128_ps(sum, 1));
    half = _mm_add_ps(half, _mm_movehl_ps(half, half));
    half = _mm_add_ss(half, _mm_movehdup_ps(half));
    out[q] = _mm_cvtss_f32(half);
  }
}
#endif

using Kernel = void (*)(const float* const*, const float*, std::size_t, float*) noexcept;

// The kernels for one query and for two queries against a row.
struct KernelSet {
  Kernel one;
  Kernel two;
  std::string_view name;
};

KernelSet choose() noexcept {
#if ZORV_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return {&dots_avx2<1>, &dots_avx2<2>, "avx2+fma"};
  }
#endif
  return {&dots_portable<1>, &dots_portable<2>, "portable"};
}

const KernelSet& chosen() noexcept {
  static const KernelSet set = choose();
  return set;
}

}  // namespace

void dots(const float* const* queries, std::size_t query_count, const float* row, std::size_t n,
          float* out) noexcept {
  const KernelSet& set = chosen();
  std::size_t q = 0;
  for (; q + 2 <= query_count; q += 2) set.two(queries + q, row, n, out + q);
  if (q < query_count) set.one(queries + q, row, n, out + q);
}

float dot(const float* a, const float* b, std::size_t n) noexcept {
  float out;
  chosen().one(&a, b, n, &out);
  return out;
}

float dot_portable(const float* a, const float* b, std::size_t n) noexcept {
  float out;
  dots_portable<1>(&a, b, n, &out);
  return out;
}

std::string_view kernel_name() noexcept { return chosen().name; }

}  // namespace zorv_datastore::data_store::vector_scan
