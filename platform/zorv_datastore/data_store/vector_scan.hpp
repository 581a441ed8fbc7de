#pragma once
// Dense float rows for exhaustive similarity scans: storage that Linux may back with huge pages,
// and a dot-product kernel chosen for the processor at run time.

#include <cstddef>
#include <string_view>
#include <vector>

namespace zorv_datastore::data_store::vector_scan {

// A growable matrix of float rows, kept in blocks of at most 8 MiB aligned to 2 MiB and marked for
// transparent huge pages (MADV_HUGEPAGE on Linux, nothing elsewhere), so that a scan streaming
// through it takes few TLB misses. Growing adds blocks: rows never move, and the matrix never holds
// more than one block beyond what its rows need. Rows past `rows()` and up to the capacity may be
// written before they are counted in.
class RowMatrix {
 public:
  explicit RowMatrix(std::size_t dimension = 0) { set_dimension(dimension); }
  RowMatrix(RowMatrix&& other) noexcept;
  RowMatrix& operator=(RowMatrix&& other) noexcept;
  RowMatrix(const RowMatrix&) = delete;
  RowMatrix& operator=(const RowMatrix&) = delete;
  ~RowMatrix();

  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t capacity() const noexcept { return blocks_.size() << block_shift_; }
  std::size_t capacity_bytes() const noexcept { return blocks_.size() * block_bytes(); }

  // Sets the row length; only while the matrix has no rows (capacity is dropped).
  void set_dimension(std::size_t dimension);
  // Makes room for at least `rows` rows. std::bad_alloc when it cannot.
  void reserve(std::size_t rows);
  // Counts rows [0, rows) in; `rows` must not exceed the capacity.
  void set_rows(std::size_t rows) noexcept { rows_ = rows; }

  float* row(std::size_t index) noexcept {
    return blocks_[index >> block_shift_] + (index & ((std::size_t{1} << block_shift_) - 1)) * dimension_;
  }
  const float* row(std::size_t index) const noexcept { return const_cast<RowMatrix*>(this)->row(index); }

 private:
  std::size_t block_bytes() const noexcept;
  void release() noexcept;

  std::vector<float*> blocks_;
  std::size_t dimension_ = 0;
  std::size_t rows_ = 0;
  unsigned block_shift_ = 0;  // a block holds 2^block_shift_ rows
};

// The dot product of two float arrays by the fastest kernel that this processor runs (AVX2 with
// FMA where present, else a portable vector kernel). One process always uses the same kernel, so
// equal inputs give bit-identical results.
float dot(const float* a, const float* b, std::size_t n) noexcept;

// The dot products of `query_count` queries with one row, each of length n, in one pass over the
// row: out[q] = dot(queries[q], row, n), bit for bit, since every product is computed by the same
// sequence of operations as `dot`.
void dots(const float* const* queries, std::size_t query_count, const float* row, std::size_t n,
          float* out) noexcept;

// Asks the processor to bring n floats at `p` into the cache ahead of use: a scan that spends long
// on each row (several queries per pass) otherwise outruns the hardware's own prefetching.
inline void prefetch(const float* p, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; i += 16) __builtin_prefetch(p + i);
}

// The portable kernel's `dot`.
float dot_portable(const float* a, const float* b, std::size_t n) noexcept;
// "avx2+fma" or "portable".
std::string_view kernel_name() noexcept;

}  // namespace zorv_datastore::data_store::vector_scan
