/*
 * Checks the chunk splitter's sentence packing and neighbour links, that those links let
 * MergingChunkProcessor join retrieved chunks, that blank text yields nothing, and that the folder
 * listing keeps only regular text files and rejects a missing root. The listing test builds its
 * files in a temporary folder and removes it before the last check.
 */
#include "examples/corpus.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "zorv_core/constants.hpp"
#include "zorv_retrieval/chunk_processor/merging_chunk_processor.hpp"

namespace zorv_demo {
namespace {

namespace fs = std::filesystem;

TEST(SplitIntoChunks, KeepsSentencesWholeAndLinksNeighbours) {
  const std::string text =
      "First sentence here. Second one follows!\n\nA new paragraph starts. It goes on for a while? Yes.\n";
  // Sentences of 20 and 19 characters fit the target of 40 together, and the paragraph break then
  // closes that chunk because 40 is at least 20. The next two sentences, 23 + 23 = 46, do not fit
  // together.
  auto chunks = split_into_chunks(text, "doc.txt", 40);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[0]->content, "First sentence here. Second one follows!");
  EXPECT_EQ(chunks[1]->content, "A new paragraph starts.");
  EXPECT_EQ(chunks[2]->content, "It goes on for a while? Yes.");
  EXPECT_EQ(chunks[1]->id, "doc.txt#1");
  EXPECT_EQ(chunks[1]->metadata["source"], "doc.txt");
  EXPECT_EQ(chunks[0]->metadata[std::string(zorv_core::DefaultChunkMetadata::PREV_CHUNK_ID)], "-");
  EXPECT_EQ(chunks[1]->metadata[std::string(zorv_core::DefaultChunkMetadata::PREV_CHUNK_ID)], "doc.txt#0");
  EXPECT_EQ(chunks[1]->metadata[std::string(zorv_core::DefaultChunkMetadata::NEXT_CHUNK_ID)], "doc.txt#2");
  EXPECT_EQ(chunks[2]->metadata[std::string(zorv_core::DefaultChunkMetadata::NEXT_CHUNK_ID)], "-");
}

TEST(SplitIntoChunks, RetrievedNeighboursMergeIntoOnePassagePerRun) {
  // What the demo's --merge does: chunks of one file retrieved out of order, with a gap, merge into
  // one passage per run of neighbours, read in document order.
  const std::string text = "One. Two. Three. Four. Five.";
  // Each sentence is at least 4 characters, so no two fit a target of 4 and every sentence becomes
  // its own chunk.
  auto chunks = split_into_chunks(text, "doc.txt", 4);
  ASSERT_EQ(chunks.size(), 5u);
  zorv_retrieval::chunk_processor::MergingChunkProcessor merging;
  // Chunk 2 is missing, so the links form two runs, 3-4 and 0-1. The expected contents join the
  // parts with no separator.
  auto merged = zorv_host::run(merging.process_chunks({chunks[3], chunks[0], chunks[4], chunks[1]}));
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0]->content, "Four.Five.");
  EXPECT_EQ(merged[1]->content, "One.Two.");
  EXPECT_EQ(merged[1]->metadata["source"], "doc.txt");
}

TEST(SplitIntoChunks, BlankTextGivesNoChunks) {
  EXPECT_TRUE(split_into_chunks(" \n\n\t ", "empty.txt").empty());
}

TEST(TextFiles, ListsRegularTextFilesOnlyAndRefusesMissingFolders) {
  // The process id in the folder name keeps parallel test runs from sharing files.
  const fs::path root = fs::temp_directory_path() / ("zorv_demo_test_" + std::to_string(::getpid()));
  fs::create_directories(root / "sub");
  std::ofstream(root / "b.txt") << "text";
  std::ofstream(root / "sub" / "a.txt") << "more text";
  std::ofstream(root / "blob.bin", std::ios::binary) << std::string("\0\1\2", 3);
  // The link names a text file, so only the skipping of symbolic links keeps it out of the
  // listing.
  fs::create_symlink(root / "b.txt", root / "link.txt");
  auto files = text_files(root);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].filename(), "b.txt");
  EXPECT_EQ(files[1].filename(), "a.txt");
  fs::remove_all(root);
  // With the folder removed, the status lookup of the root fails, which must raise ValueError.
  EXPECT_THROW(text_files(root), zorv_host::ValueError);
}

}  // namespace
}  // namespace zorv_demo
