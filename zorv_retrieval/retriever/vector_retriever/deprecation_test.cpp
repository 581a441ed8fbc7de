// Each first-generation class logs its deprecation warning once per process. The check runs in a
// fresh process of its own, so that no other test has made one of the classes before.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_retrieval/retriever/pii_resolver/metadata_pii_resolver.hpp"
#include "zorv_retrieval/retriever/vector_retriever.hpp"

// This test makes the deprecated classes on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;

// Makes each of the four deprecated classes twice with one shared store. The process exits with
// code 0 only if the captured warnings are exactly the expected four, in that order. A missing,
// extra or repeated warning prints everything logged and exits with 1. Exiting rather than
// returning is how the child process reports to the death test.
void make_each_class_twice_and_check_the_warnings() {
  LogCapture capture;
  auto store = std::make_shared<zorv_datastore::testing::RecordingVectorDataStore>();
  // The second round must add no warnings, which is what shows the once-per-process rule.
  for (int round = 0; round < 2; ++round) {
    auto basic = std::make_shared<BasicVectorRetriever>(store);
    auto bm25 = std::make_shared<BM25Retriever>(store);
    // The basic and BM25 retrievers serve as the ensemble's two sub-retrievers, the least it
    // accepts.
    EnsembleRetriever ensemble({basic, bm25});
    PIIAwareRetriever pii(store, std::make_shared<pii_resolver::MetadataPIIResolver>());
  }
  // The vectors are compared in order, so the warnings must come in the order the classes are
  // first made in round one: basic, BM25, ensemble, PII-aware.
  const std::vector<std::string> expected = {
      "BasicVectorRetriever is deprecated since version 0.5.20 and will be removed in version 0.6.0. Use "
      "VectorRetriever from zorv_retrieval.retriever instead, which provides the same functionality with "
      "support "
      "for the new BaseDataStore API and batch queries.",
      "BM25Retriever is deprecated since version 0.5.20 and will be removed in version 0.6.0. BM25Retriever "
      "is "
      "deprecated and will be removed in a future version. Use FulltextRetriever instead, which provides the "
      "same "
      "BM25 functionality with better support for multiple datastores.",
      "EnsembleRetriever is deprecated since version 0.6.0 and will be removed in version 0.7.0. "
      "EnsembleRetriever "
      "from zorv_retrieval.retriever.vector_retriever.ensemble_retriever is deprecated. Use "
      "EnsembleRetriever from "
      "zorv_retrieval.retriever.ensemble_retriever_v2 instead, which provides the same functionality with "
      "support "
      "for the new BaseRetriever API.",
      "PIIAwareRetriever is deprecated since version 0.6.0 and will be removed in version 0.7.0. "
      "PIIAwareRetriever "
      "from zorv_retrieval.retriever.vector_retriever.pii_aware_retriever is deprecated. Use "
      "PIIAwareRetriever from "
      "zorv_retrieval.retriever.pii_aware_retriever instead, which provides the same functionality with "
      "support for "
      "the new BaseRetriever API and batch queries.",
  };
  // Only warning-level messages are compared; other levels are ignored.
  const auto warnings = capture.messages(LogLevel::kWarning);
  if (warnings != expected) {
    for (const auto& warning : warnings) std::cerr << "warning: " << warning << "\n";
    std::exit(1);
  }
  std::exit(0);
}

TEST(FirstGenerationDeprecation, OneWarningPerClass) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-runs this test alone in a new process
  // The empty pattern accepts any output on stderr, so only the exit code decides the result.
  EXPECT_EXIT(make_each_class_twice_and_check_the_warnings(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever

#pragma GCC diagnostic pop
