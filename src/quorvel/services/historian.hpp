#pragma once
// The historian's sampling service: address, settings and the answer's text rewrite.
#include <string>

namespace quorvel::services {

struct HistorianAddress {
    std::string host;
    unsigned port = 9000;
};

// QUORVEL_HISTORIAN_HOST (required: MissingSettingError naming it when unset or empty) and
// QUORVEL_HISTORIAN_PORT (default 9000; SettingError unless a whole number 1..65535), read now.
HistorianAddress historian_address_from_env();

// The GET address for one point and period; the four values form-encoded (blank as "+").
std::string historian_url(const HistorianAddress& address, const std::string& item_name,
                          const std::string& starting_time, const std::string& terminal_time,
                          const std::string& sampling_period);

}  // namespace quorvel::services
