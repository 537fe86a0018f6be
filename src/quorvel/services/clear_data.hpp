#pragma once
// A fast path for the cleaning answer: finds the top-level member "ClearData" of a JSON
// object and reads it straight into doubles when it is a plain array of equally long arrays
// of numbers. Anything unusual is left to the general JSON reader (nullopt), so that the
// values and the errors stay the reader's.
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::services {

// Where the member's value lies in the text and the shape it has.
struct ClearDataLayout {
    std::size_t value_begin = 0;  // byte range of the member's value in the text
    std::size_t value_end = 0;
    std::vector<std::pair<std::size_t, std::size_t>> series;  // the inside of each inner array (point)
    std::size_t length = 0;                                   // entries of each inner array (samples)
};

// Finds the member and the inner arrays and counts their entries. nullopt when the text is
// not an object, the member is missing, duplicated or empty, a key holds an escape, or the
// inner arrays differ in length.
std::optional<ClearDataLayout> locate_clear_data(std::string_view json);

// Reads the numbers into out (series.size() x length, row-major: one row per point) as the
// JSON reader reads them and float() converts them: integers exactly rounded (-0 as 0), NaN,
// Infinity and -Infinity accepted. False when any entry is not such a number or out of the
// double range; out then holds garbage. Long answers are read by several threads.
bool read_clear_data(std::string_view json, const ClearDataLayout& layout, double* out);

struct ClearDataScan {
    ClearDataLayout layout;
    std::vector<double> values;  // row-major
};

// Both steps; nullopt when either declines.
std::optional<ClearDataScan> scan_clear_data(std::string_view json);

}  // namespace quorvel::services
