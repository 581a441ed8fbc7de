/*
 * Tests the dot-product kernels and the block-allocated row matrix. Both kernels are checked
 * against a double-precision reference. The batched `dots` must match `dot` bit for bit. The
 * matrix must grow by 2 MiB-aligned blocks without moving rows it already holds.
 */
#include "zorv_datastore/data_store/vector_scan.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace zorv_datastore::data_store::vector_scan {
namespace {

// Lengths cover the empty case, partial groups, exact multiples of 8, 16 and 32, and long tails.
// Offsets 1 and 3 force unaligned loads. The 1e-4 tolerance absorbs float rounding against the
// double sum.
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

// However many queries share a pass, each product is bit for bit the single `dot` of its operands.
TEST(VectorScanTest, QueriesSharingAPassGiveTheSingleProductsExactly) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (std::size_t n : {1u, 5u, 8u, 13u, 31u, 32u, 45u, 96u, 100u, 768u}) {
    std::vector<std::vector<float>> queries(9, std::vector<float>(n));
    std::vector<float> row(n);
    for (auto& query : queries) {
      for (auto& x : query) x = u(rng);
    }
    for (auto& x : row) x = u(rng);
    std::vector<const float*> query_data;
    for (const auto& query : queries) query_data.push_back(query.data());
    // Counts 1 to 9 cover pairs only (even counts) and pairs followed by one trailing single-query
    // call (odd counts).
    for (std::size_t count = 1; count <= queries.size(); ++count) {
      std::vector<float> out(count);
      dots(query_data.data(), count, row.data(), n, out.data());
      for (std::size_t q = 0; q < count; ++q) {
        // Bit patterns are compared because float equality would treat -0 and +0 as equal and hide
        // a different operation order.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[q]), std::bit_cast<std::uint32_t>(dot(queries[q].data(), row.data(), n)))
            << n << " " << count << " queries, query " << q;
      }
    }
  }
}

TEST(VectorScanTest, MatrixGrowsByHugePageAlignedBlocksWithoutMovingRows) {
  RowMatrix matrix;
  matrix.set_dimension(768);  // 3 KiB rows: 2048 (a power of two) to a block of at most 8 MiB
  EXPECT_EQ(matrix.capacity(), 0u);
  matrix.reserve(3);
  // Three rows fit in the first block, so exactly one block of 2048 rows is allocated.
  EXPECT_EQ(matrix.capacity(), 2048u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(matrix.row(0)) % (2u << 20), 0u);
  const float* first = matrix.row(0);
  // Writes rows 0, 499, …, 4990. Row 4491 passes 4096, which adds the third block.
  for (std::size_t r = 0; r < 5000; r += 499) {
    matrix.reserve(r + 1);
    matrix.row(r)[0] = static_cast<float>(r);
    matrix.row(r)[767] = -static_cast<float>(r);
  }
  matrix.set_rows(5000);
  EXPECT_EQ(matrix.capacity(), 3u * 2048u);  // one block more than 4096 rows need, no slack beyond
  EXPECT_EQ(matrix.capacity_bytes(), 3u * 2048u * 768u * sizeof(float));
  EXPECT_EQ(matrix.row(0), first);  // rows stay where they were written
  for (std::size_t r = 0; r < 5000; r += 499) {
    EXPECT_EQ(matrix.row(r)[0], static_cast<float>(r));
    EXPECT_EQ(matrix.row(r)[767], -static_cast<float>(r));
  }
  // Row 2048 opens the second block, so it starts on a fresh 2 MiB boundary.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(matrix.row(2048)) % (2u << 20), 0u);
  // Within a block, rows are contiguous, 768 floats apart.
  EXPECT_EQ(matrix.row(2049), matrix.row(2048) + 768);

  RowMatrix moved(std::move(matrix));
  EXPECT_EQ(moved.rows(), 5000u);
  EXPECT_EQ(moved.row(4990)[0], 4990.0f);
  EXPECT_EQ(matrix.capacity(), 0u);  // NOLINT(bugprone-use-after-move): a moved-from matrix is empty
  moved.set_rows(0);
  // A new dimension releases every block. With 28-byte rows, the next block holds 2^18 rows.
  moved.set_dimension(7);
  EXPECT_EQ(moved.capacity(), 0u);
  EXPECT_EQ(moved.dimension(), 7u);
  moved.reserve(1);
  EXPECT_GE(moved.capacity(), 1u);
}

}  // namespace
}  // namespace zorv_datastore::data_store::vector_scan
