// Oracle's reading of a text for the read-only check, and the rules only Oracle needs.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/text.hpp"
#include "zorv_retrieval/utils/sql_check/sql_check_other.hpp"

namespace zorv_retrieval::utils::sql_check::other {
namespace {

using sql_lexer::Reading;

// '...', N'...' and q'[...]' strings, "..." names, 1.5f and 2d numbers.
constexpr std::array<Reading, 1> kOracleReadings{{{.q_quotes = true, .float_suffix = true}}};

}  // namespace

std::span<const Reading> oracle_readings() { return kOracleReadings; }

void check_oracle_links(const Read& read, AllowedFunctions allowed) {
  const std::vector<Token>& tokens = read.lexed.tokens;
  // name@link, written without a space before the @ (orders@remote, pkg.f@remote(...)).
  for (std::size_t i = 1; i + 1 < tokens.size(); ++i) {
    if (!is_punctuation(tokens, i, "@") || !is_name(tokens[i - 1]) ||
        tokens[i - 1].end + 1 != tokens[i].end || !is_name(tokens[i + 1]))
      continue;
    std::string link = zorv_host::lower(tokens[i + 1].text);
    for (std::size_t j = i + 2;
         j + 1 < tokens.size() && is_punctuation(tokens, j, ".") && is_name(tokens[j + 1]); j += 2)
      link += "." + zorv_host::lower(tokens[j + 1].text);
    if (!owner_allows_remote(allowed, link)) {
      refuse_as_not_read_only("it reaches the database link " + link +
                              "; the owner can allow it by naming \"@" + link + "\" in allowed_functions");
    }
  }
}

}  // namespace zorv_retrieval::utils::sql_check::other
