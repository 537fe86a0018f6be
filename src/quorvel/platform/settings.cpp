/*
 * Reads settings from the environment and turns them into checked numbers. Both number readers
 * start from setting_text(), pass its nullopt on as "not set", and throw SettingError with the
 * offending text for anything out of range or only partly numeric.
 */
#include "quorvel/platform/settings.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quorvel::platform {

std::string trim_blanks(const std::string& s) {
    const char* ws = " \t\r\n";
    const auto b = s.find_first_not_of(ws);
    // Text of blanks alone has no first character to keep. Otherwise " 30\n" gives b = 1, last = 2
    // and a length of 2.
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::optional<std::string> setting_text(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw || !*raw) return std::nullopt;
    return std::string(raw);
}

std::optional<double> seconds_setting(const char* name) {
    const auto raw = setting_text(name);
    if (!raw) return std::nullopt;
    const std::string text = trim_blanks(*raw);
    if (text.empty()) return std::nullopt;
    double seconds = 0;
    const char* end = text.data() + text.size();
    auto [p, ec] = std::from_chars(text.data(), end, seconds);
    // from_chars stops at the first character it cannot use, so p != end refuses "30s". It also
    // accepts "nan", which would pass both range comparisons; isfinite catches it.
    if (ec != std::errc() || p != end || !std::isfinite(seconds) || seconds <= 0 || seconds > kMaxSeconds)
        throw SettingError(std::string(name) + " must be a positive number of seconds (at most a year), got '" +
                           text + "'");
    return seconds;
}

std::optional<long> whole_setting(const char* name, long lo, long hi, const char* what) {
    const auto text = setting_text(name);
    if (!text) return std::nullopt;
    long value = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, value);
    // Untrimmed, so " 8" and "8 " are both refused; a number too large for long is reported
    // through ec.
    if (ec != std::errc() || p != end || value < lo || value > hi)
        throw SettingError(std::string(name) + " must be " + what + ", got '" + *text + "'");
    return value;
}

}  // namespace quorvel::platform
