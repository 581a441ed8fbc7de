#pragma once
// The PII resolver that restores chunks from a token map kept in each chunk's metadata.

#include <string>
#include <string_view>

#include "zorv_retrieval/retriever/pii_resolver/base.hpp"

namespace zorv_retrieval::retriever::pii_resolver {

// Query side: every occurrence of every entity is found on the query as given and judged there,
// then all the chosen ones are replaced by their tokens in one pass, so a token is never read as
// part of the query. Matching is case-sensitive and on canonically composed text (NFC): the
// entities and the query are composed first, so an entity written decomposed still masks its
// composed occurrence, and the masked query is the composed form of the query (identical to it for
// text that is already composed). An occurrence is masked when it stands apart from the words
// around it, judged on grapheme clusters (a letter with its combining marks is one character):
// - it begins and ends between clusters, so an entity followed by a combining mark ("राम" in
//   "रामू") is part of a longer word and stays;
// - and either each of its ends is a word boundary (a word character, meaning a letter or digit of
//   any script or "_", on exactly one side), or no word character touches it on either side; the
//   two differ only for an entity that begins or ends with a non-word character ("Acme Inc.",
//   "C++");
// - except that an end where the occurrence's own character or its neighbour belongs to a script
//   written without spaces between words (Han, Hiragana, Katakana, Thai, Lao, Khmer, Myanmar) or
//   to Hangul, whose particles attach to the word before them, always counts as standing apart:
//   "田中" is masked in "田中さんは", "김철수" in "김철수가" and "김철수님에게";
// - and a start preceded only by one or more one-letter proclitics of one script, the first of
//   them beginning the word (Arabic و ف ب ل ك, Hebrew ו ה ב כ ל מ ש, each with its vowel signs),
//   counts as standing apart: "أحمد" is masked in "وأحمد", "דוד" in "לדוד" and "ומדוד". Letters that
//   begin a word are taken as proclitics whatever the word, so an entity is also masked where it
//   ends a word whose other letters are all such letters. Other affixes joined to a name (a
//   Turkish case ending, an Arabic possessive suffix) keep it from being masked.
// Where occurrences that stand apart overlap, the longer entity wins (by code points; between
// entities of equal length the one earlier in the map, between two occurrences of one entity the
// earlier one). Tokens are inserted character for character. The cost is linear in the query's
// length plus the entities' total length plus the number of occurrences found. An empty entity
// replaces nothing, but is still listed; a masked query (`is_masked`) comes back exactly as given.
// ValueError, naming the entity's index and never its text, for an entity that is not valid
// UTF-8; ValueError for a query that is not valid UTF-8 when there is something to mask.
//
// Chunk side: the map under `metadata[metadata_field]` runs from token to entity. A chunk without
// one (missing, null or empty) comes back as the same object. Otherwise the result is a new chunk
// with the same id, a copy of the metadata, no score, and the content restored in one pass from
// left to right, taking at each position the longest token that starts there (so "<NS_1>" never
// eats into "<NS_10>", and restored text is never read again). The map is stored data, so the cost
// is bounded whatever it holds: linear in the content's length plus the tokens' total length plus
// the restored text's, however long or alike the tokens are. An empty token restores nothing.
// AttributeError for a null chunk and when the map is not a dictionary; TypeError when an entity
// is not a string.
class MetadataPIIResolver : public BasePIIResolver {
 public:
  explicit MetadataPIIResolver(std::string metadata_field = "pii_map")
      : metadata_field(std::move(metadata_field)) {}

  std::string type_name() const override { return "MetadataPIIResolver"; }

  zorv_host::Task<AnonymizationResult> process_query(std::string query, PIIMap pii_map,
                                                     bool is_masked = false) override;
  zorv_host::Task<ChunkPtr> deanonymize_chunk(ChunkPtr chunk) override;

  // The chunk-metadata key of the token map.
  const std::string metadata_field;

  std::string _anonymize_with_map(std::string_view query, const PIIMap& pii_map) const;
};

}  // namespace zorv_retrieval::retriever::pii_resolver
