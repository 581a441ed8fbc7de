#include "zorv_datastore/data_store/vector_scan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zorv_datastore::data_store::vector_scan {
namespace {

TEST(VectorScanTest, KernelsAgreeOnEveryLengthAndAlignment) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> a(1100), b(1100);
  for (auto& x : a) x = u(rng);
  for (auto& x : b) x = u(rng);
  for (std::size_t n : {0u, 1u, 7u, 8u, 15u, 16u, 31u, 32u, 33u, 100u, 384u, 768u, 1023u}) {
    for (std::size_t offset : {0u, 1u, 3u}) {
      double exact = 0.0;
      for (std::size_t i = 0; i < n; ++i) exact += static_cast<double>(a[offset + i]) * b[offset + i];
      EXPECT_NEAR(dot(a.data() + offset, b.data() + offset, n), exact, 1e-4) << n << "+" << offset;
      EXPECT_NEAR(dot_portable(a.data() + offset, b.data() + offset, n), exact, 1e-4) << n << "+" << offset;
    }
  }
  EXPECT_TRUE(kernel_name() == "avx2+fma" || kernel_name() == "portable");
}

TEST(VectorScanTest, MatrixIsHugePageAlignedAndKeepsRowsWhenItGrows) {
  RowMatrix matrix(5);
  EXPECT_EQ(matrix.capacity(), 0u);
  matrix.reserve(3);
  ASSERT_GE(matrix.capacity(), 3u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(matrix.row(0)) % (2u << 20), 0u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 5; ++c) matrix.row(r)[c] = static_cast<float>(r * 10 + c);
  }
  matrix.set_rows(3);
  matrix.reserve(matrix.capacity() + 1);  // forces a move to a new block
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(matrix.row(0)) % (2u << 20), 0u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(matrix.row(r)[c], static_cast<float>(r * 10 + c));
  }
  EXPECT_EQ(matrix.capacity_bytes(), matrix.capacity() * 5 * sizeof(float));

  RowMatrix moved(std::move(matrix));
  EXPECT_EQ(moved.rows(), 3u);
  EXPECT_EQ(moved.row(2)[4], 24.0f);
  moved.set_rows(0);
  moved.set_dimension(7);
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.dimension(), 7u);
}

}  // namespace
}  // namespace zorv_datastore::data_store::vector_scan
