#pragma once
// Evaluation of a filter against one chunk, as the embedded stores apply it.
//
// A clause's key names a field of the chunk:
//   "id" (also "_id")      the chunk's id;
//   "content"              the chunk's content;
//   "metadata"             the whole metadata object;
//   "metadata.a.b"         the entry "b" of the object under "a" in the metadata;
//   any other key "a.b"    the same as "metadata.a.b".
// Values compare with fields by kind: numbers numerically (int and float alike), strings by bytes,
// booleans, None (JSON null), lists and dictionaries element by element. Ordering operators (GT,
// LT, GTE, LTE) hold only between two numbers or two strings. A field that is missing matches
// nothing, except under NE and NIN, which it always satisfies.

#include "zorv_core/schema/chunk.hpp"
#include "zorv_datastore/core/filters/schema.hpp"

namespace zorv_datastore::core::filters {

// Whether `chunk` satisfies `filter`. TypeError for a filter that is neither a FilterClause nor a
// QueryFilter.
bool matches(const FilterNode& filter, const zorv_core::schema::Chunk& chunk);

}  // namespace zorv_datastore::core::filters
