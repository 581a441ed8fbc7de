#pragma once
// A forgiving JSON reader for text written by services and language models: the JSON value a text
// opens with, read past the slips such text commonly has.
//
//   Json records = zorv_host::read_lenient_json("```json\n[{\"id\": 1,},]\n```\nReferences: ...");
//   // [{"id": 1}]
//
// Tolerated, and nothing else:
// - a Markdown fence before the value: "```" or "```json" (any letter case), then white space;
// - a trailing comma before "]" or "}";
// - any text after the first complete value (a closing fence, prose, a second value);
// - a value cut off at the end of the text: open strings, arrays and objects are closed, a cut
//   escape or character at the very end is dropped, an element or member whose value had not begun
//   is dropped, a number keeps its longest valid prefix and a cut `true`, `false` or `null` is
//   completed. A text holding no value at all (empty, white space, or only a fence, whole or cut)
//   reads as null.
//
// Everything else follows strict JSON (RFC 8259): strings must be valid UTF-8 with valid escapes
// and no raw control characters, numbers use JSON's grammar, and only JSON's four white-space
// characters separate tokens. Numbers are read as `parse_json` reads them: a magnitude too small
// for a double is zero with the number's sign ("1e-400" is 0.0), one too large is refused. Objects keep their
// keys in the order read; a duplicate key keeps its first position and its last value. Anything the reader
// cannot take, and nesting deeper than kMaxJsonDepth, is a ValueError "Invalid JSON at offset <byte offset>:
// <what was expected>".
//
// The value may take at most `max_memory` bytes of memory (json_memory_for(text.size()) when not
// given), counted as `parse_json` counts it: past it, ValueError "JSON text holds more values than
// fit in <amount> of memory", raised before the memory is spent.
//
// Time is linear in the text; no state is shared, so any number of threads may read at once.

#include <cstddef>
#include <string_view>

#include "zorv_host/value.hpp"

namespace zorv_host {

Json read_lenient_json(std::string_view text, std::size_t max_memory);
Json read_lenient_json(std::string_view text);

}  // namespace zorv_host
