#pragma once
// A fast path for the cleaning answer: finds the top-level member "ClearData" of a JSON
// object and reads it straight into doubles when it is a plain array of equally long arrays
// of numbers. Anything unusual is left to the general JSON reader (nullopt), so that the
// values and the errors stay the reader's.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace quorvel::services {

struct ClearDataScan {
    std::size_t value_begin = 0;  // byte range of the member's value in the text
    std::size_t value_end = 0;
    std::vector<std::vector<double>> series;  // one per inner array (point), all of one length
};

// Numbers are read as the JSON reader reads them and then converted to double: integers
// exactly rounded (-0 as 0), NaN, Infinity and -Infinity accepted. Returns nullopt when the
// text is not an object, the member is missing, duplicated, empty, ragged or holds anything
// but numbers, a key holds an escape, or a number is out of the double range. Long answers
// are read by several threads, one inner array each.
std::optional<ClearDataScan> scan_clear_data(std::string_view json);

}  // namespace quorvel::services
