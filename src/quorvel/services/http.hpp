#pragma once
// One HTTP GET over libcurl. Plain C++: the caller releases the GIL around it.
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorvel/platform/settings.hpp"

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
// The transfer was stopped because the abort check asked for it (a pending signal).
struct HttpAborted : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct HttpTimeouts {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds total{600000};
};

// QUORVEL_HTTP_CONNECT_TIMEOUT and QUORVEL_HTTP_TIMEOUT (seconds, may be fractional),
// read now. Unset or empty: 30 s and 600 s.
HttpTimeouts http_timeouts_from_env();

struct HttpResponse {
    long status = 0;
    std::string content_type;  // empty when the answer has none
    std::string body;
};

// Polled about every 100 ms while waiting; returning true stops the transfer (HttpAborted).
using AbortCheck = std::function<bool()>;

// One GET of `url` with the given extra header lines ("Name: value"), no redirects followed,
// http only. Throws HttpConnectionError, HttpTimeoutError, HttpAddressError, HttpAborted.
// Safe to call from several threads at once.
HttpResponse http_get(const std::string& url, const std::vector<std::string>& headers,
                      const HttpTimeouts& timeouts, const AbortCheck& abort_check = {});

// "host:port" of an http URL (the authority without any user information).
std::string address_of(const std::string& url);

// The charset parameter of a Content-Type value, unquoted; empty when there is none.
std::string charset_of(const std::string& content_type);

}  // namespace quorvel::services
