#pragma once
// Dense float rows for exhaustive similarity scans: storage that Linux may back with huge pages,
// and a dot-product kernel chosen for the processor at run time.

#include <cstddef>
#include <string_view>

namespace zorv_datastore::data_store::vector_scan {

// A growable row-major matrix of floats in one block aligned to 2 MiB and marked for transparent
// huge pages (MADV_HUGEPAGE on Linux, nothing elsewhere), so that a scan streaming through it
// takes few TLB misses. Capacity grows by doubling, moving the rows; rows past `rows()` and up to
// the capacity may be written before they are counted in.
class RowMatrix {
 public:
  explicit RowMatrix(std::size_t dimension = 0) noexcept : dimension_(dimension) {}
  RowMatrix(RowMatrix&& other) noexcept;
  RowMatrix& operator=(RowMatrix&& other) noexcept;
  RowMatrix(const RowMatrix&) = delete;
  RowMatrix& operator=(const RowMatrix&) = delete;
  ~RowMatrix();

  std::size_t dimension() const noexcept { return dimension_; }
  std::size_t rows() const noexcept { return rows_; }
  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t capacity_bytes() const noexcept { return capacity_ * dimension_ * sizeof(float); }

  // Sets the row length; only while the matrix has no rows (capacity is dropped).
  void set_dimension(std::size_t dimension);
  // Makes room for at least `rows` rows, keeping the counted ones. std::bad_alloc when it cannot.
  void reserve(std::size_t rows);
  // Counts rows [0, rows) in; `rows` must not exceed the capacity.
  void set_rows(std::size_t rows) noexcept { rows_ = rows; }

  float* row(std::size_t index) noexcept { return data_ + index * dimension_; }
  const float* row(std::size_t index) const noexcept { return data_ + index * dimension_; }

 private:
  float* data_ = nullptr;
  std::size_t dimension_ = 0;
  std::size_t rows_ = 0;
  std::size_t capacity_ = 0;  // rows
};

// The dot product of two float arrays by the fastest kernel that this processor runs (AVX2 with
// FMA where present, else a portable vector kernel). One process always uses the same kernel, so
// equal inputs give bit-identical results.
float dot(const float* a, const float* b, std::size_t n) noexcept;
// The portable kernel.
float dot_portable(const float* a, const float* b, std::size_t n) noexcept;
// "avx2+fma" or "portable".
std::string_view kernel_name() noexcept;

}  // namespace zorv_datastore::data_store::vector_scan
