/*
 * Default bodies for the resolver's two pure virtual calls. Each throws NotImplementedError, so a
 * concrete resolver must override both.
 */
#include "zorv_retrieval/retriever/pii_resolver/base.hpp"

#include "zorv_host/errors.hpp"

namespace zorv_retrieval::retriever::pii_resolver {

zorv_host::Task<AnonymizationResult> BasePIIResolver::process_query(std::string, PIIMap, bool) {
  throw zorv_host::NotImplementedError();
}

zorv_host::Task<ChunkPtr> BasePIIResolver::deanonymize_chunk(ChunkPtr) {
  throw zorv_host::NotImplementedError();
}

}  // namespace zorv_retrieval::retriever::pii_resolver
