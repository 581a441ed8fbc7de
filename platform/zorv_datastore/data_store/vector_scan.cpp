#include "zorv_datastore/data_store/vector_scan.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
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

// Four independent accumulators of four lanes, so that the loop is limited by loads rather than
// by the latency of the adds.
float dot_portable(const float* a, const float* b, std::size_t n) noexcept {
  using v4 = float __attribute__((vector_size(16)));
  v4 acc0{}, acc1{}, acc2{}, acc3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    v4 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof(v4));
    std::memcpy(&a1, a + i + 4, sizeof(v4));
    std::memcpy(&a2, a + i + 8, sizeof(v4));
    std::memcpy(&a3, a + i + 12, sizeof(v4));
    std::memcpy(&b0, b + i, sizeof(v4));
    std::memcpy(&b1, b + i + 4, sizeof(v4));
    std::memcpy(&b2, b + i + 8, sizeof(v4));
    std::memcpy(&b3, b + i + 12, sizeof(v4));
    acc0 += a0 * b0;
    acc1 += a1 * b1;
    acc2 += a2 * b2;
    acc3 += a3 * b3;
  }
  v4 acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = (acc[0] + acc[1]) + (acc[2] + acc[3]);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

#if ZORV_X86
namespace {

__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
    acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc1);
    acc2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc2);
    acc3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc3);
  }
  for (; i + 8 <= n; i += 8) acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc0);
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  half = _mm_add_ps(half, _mm_movehl_ps(half, half));
  half = _mm_add_ss(half, _mm_movehdup_ps(half));
  float sum = _mm_cvtss_f32(half);
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace
#endif

namespace {

using Kernel = float (*)(const float*, const float*, std::size_t) noexcept;

struct Choice {
  Kernel kernel;
  std::string_view name;
};

Choice choose() noexcept {
#if ZORV_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return {&dot_avx2, "avx2+fma"};
#endif
  return {&dot_portable, "portable"};
}

const Choice& chosen() noexcept {
  static const Choice choice = choose();
  return choice;
}

}  // namespace

float dot(const float* a, const float* b, std::size_t n) noexcept { return chosen().kernel(a, b, n); }

std::string_view kernel_name() noexcept { return chosen().name; }

}  // namespace zorv_datastore::data_store::vector_scan
