#pragma once
// The data-cleaning service's request: range conditions, constraint and address.
#include <string>

namespace quorvel::services {

// Appends "[tag]>low and [tag]<high and " to the range text; the values stand as written.
void append_range_condition(std::string& range_text, const std::string& tag, const std::string& low,
                            const std::string& high);

// The constraint: the range text without its last four characters ("and " of the final
// " and "), or "1==1" when no range was added, then " and (condition)"; every line feed
// becomes a blank (carriage returns stay).
std::string finish_constraint(std::string range_text, std::size_t range_count, const std::string& condition);

// "http://" + clean_ip + the operation's path + the five query parameters, percent-encoded.
std::string cleaning_url(const std::string& clean_ip, const std::string& items_info,
                         const std::string& sampling_time_periods, const std::string& constraint);

}  // namespace quorvel::services
