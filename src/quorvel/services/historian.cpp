/*
 * Reads the historian's host and port from the environment and builds the address of a sampling
 * request from them and four query values.
 */
#include "quorvel/services/historian.hpp"

#include <charconv>
#include <cstdlib>

#include "quorvel/platform/settings.hpp"
#include "quorvel/services/http.hpp"
#include "quorvel/services/query.hpp"

namespace quorvel::services {

HistorianAddress historian_address_from_env() {
    HistorianAddress a;
    const char* host = std::getenv("QUORVEL_HISTORIAN_HOST");
    // getenv gives null for an unset name, so that is tested before the first character is read.
    if (!host || !*host)
        throw MissingSettingError("QUORVEL_HISTORIAN_HOST is not set: it must hold the historian's host address");
    a.host = host;
    // When the setting yields no value, the port keeps the 9000 it starts with.
    if (const auto port = platform::whole_setting("QUORVEL_HISTORIAN_PORT", 1, 65535, "a port number (1-65535)"))
        a.port = static_cast<unsigned>(*port);
    return a;
}

std::string historian_url(const HistorianAddress& address, const std::string& item_name,
                          const std::string& starting_time, const std::string& terminal_time,
                          const std::string& sampling_period) {
    // An IPv6 literal needs its brackets in a URL.
    const bool bracket = address.host.find(':') != std::string::npos && address.host.front() != '[';
    // The port is held separately, so a colon in the host is taken as IPv6: ::1 becomes [::1],
    // while [::1] stays as it is.
    const std::string host = bracket ? "[" + address.host + "]" : address.host;
    const QueryPairs query = {
        {"ItemName", item_name},
        {"StartingTime", starting_time},
        {"TerminalTime", terminal_time},
        {"SamplingPeriod", sampling_period},
    };
    return "http://" + host + ":" + std::to_string(address.port) +
           "/kivwebapi/kivtime/GetSamplingValueArrayFloat?" + query_string(query, form_encode);
}

}  // namespace quorvel::services
