#pragma once
// One HTTP GET over libcurl. Plain C++: the caller releases the GIL around it.
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/platform/settings.hpp"
#include "quorvel/platform/stop.hpp"

namespace quorvel::services {

// The service could not be reached or the exchange broke off. The message names the
// address (host:port) only, never the query or any credentials.
struct HttpConnectionError : std::runtime_error {
    HttpConnectionError(const std::string& address, const std::string& detail)
        : std::runtime_error(address + ": " + detail), address(address) {}
    std::string address;
};
// The connect or the whole exchange took longer than its time-out.
struct HttpTimeoutError : std::runtime_error {
    HttpTimeoutError(const std::string& address, const std::string& detail)
        : std::runtime_error(address + ": " + detail), address(address) {}
    std::string address;
};
// An address that cannot be requested at all (no host, bad syntax).
struct HttpAddressError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
using platform::MissingSettingError;
using platform::SettingError;

// The longest answer body taken by default: room for long histories and cleaning answers of
// hundreds of MB, yet a peer that streams without end cannot drive the process out of memory.
inline constexpr std::size_t kDefaultMaxBody = std::size_t{1} << 30;

struct HttpLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds total{600000};
    std::size_t max_body = kDefaultMaxBody;  // bytes of the body as delivered (after decompression)
};

// QUORVEL_HTTP_CONNECT_TIMEOUT and QUORVEL_HTTP_TIMEOUT (seconds, may be fractional) and
// QUORVEL_HTTP_MAX_BYTES, read now. Unset or empty: 30 s, 600 s and 1 GiB.
HttpLimits http_limits_from_env();

struct HttpResponse {
    long status = 0;
    std::string content_type;  // empty when the answer has none
    std::string body;
};

// The stop check (platform::StopCheck) is polled about every 100 ms while waiting; true stops
// the transfer (platform::Stopped).
using platform::StopCheck;

// One GET of `url` with the given extra header lines ("Name: value"), no redirects followed,
// http only. Throws HttpConnectionError (also for a body beyond limits.max_body, at once),
// HttpTimeoutError, HttpAddressError, platform::Stopped; an error of abort_check or of memory is
// thrown as it is, after the transfer has been closed. A connection that ended well is kept for
// the next call (HTTP keep-alive); one that failed is closed.
// Safe to call from several threads at once.
HttpResponse http_get(const std::string& url, const std::vector<std::string>& headers,
                      const HttpLimits& limits, const StopCheck& abort_check = {});

// Closes the connections that calls of http_get keep open for the next call (at most one a
// thread that asked), and those of the calls under way as they end; the number of kept
// transfers closed now.
std::size_t close_kept_connections();

// "host:port" of an http URL (the authority without any user information).
std::string address_of(const std::string& url);

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(const std::string& content_type);

}  // namespace quorvel::services
