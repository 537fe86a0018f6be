/*
 * Builds the cleaning request in steps: range conditions are appended to one text, the finished
 * text is joined with the free condition, and the result goes into the query of the address.
 */
#include "quorvel/services/cleaning.hpp"

#include <algorithm>

#include "quorvel/services/query.hpp"

namespace quorvel::services {

void append_range_condition(std::string& range_text, const std::string& tag, const std::string& low,
                            const std::string& high) {
    range_text += "[" + tag + "]>" + low + " and " + "[" + tag + "]<" + high + " and ";
}

std::string finish_constraint(std::string range_text, std::size_t range_count, const std::string& condition) {
    // "[A]>1 and [A]<5 " is what remains after the cut, so the constraint reads "[A]>1 and [A]<5
    // and (c)" with two blanks.
    if (range_count != 0)
        range_text.resize(range_text.size() - 4);  // the text ends in " and ": ASCII, so bytes = characters
    else
        range_text = "1==1";
    std::string constraint = range_text + " and (" + condition + ")";
    std::replace(constraint.begin(), constraint.end(), '\n', ' ');
    return constraint;
}

std::string cleaning_url(const std::string& clean_ip, const std::string& items_info,
                         const std::string& sampling_time_periods, const std::string& constraint) {
    // The values go in raw, since query_string applies the encoding; encoding them earlier would
    // do it twice.
    const QueryPairs query = {
        {"ItemsInfo", items_info},   {"SamplingTimePeriods", sampling_time_periods},
        {"Constraint", constraint},  {"SamplingPeriod", "300000"},
        {"DCount", "6"},
    };
    return "http://" + clean_ip + "/kivwebapi/kivtime/GetCleaningData?" + query_string(query, percent_encode);
}

}  // namespace quorvel::services
