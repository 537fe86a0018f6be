#pragma once
// Encoding of URL query components.
#include <string>
#include <utility>
#include <vector>

namespace quorvel::services {

// Every byte other than ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(const std::string& utf8);

// The form encoding of a query value: as percent_encode, but a blank becomes "+".
std::string form_encode(const std::string& utf8);

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// "name=value&name=value", each value through `encode`; names are used as they stand.
std::string query_string(const QueryPairs& pairs, std::string (*encode)(const std::string&));

}  // namespace quorvel::services
