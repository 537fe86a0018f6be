#pragma once
// The numbers of the deployment's QUORVEL_* settings, read from the environment at each use.
// Every numeric setting is parsed here, by one rule per kind (the README's table lists them):
//   seconds: blanks around the number are ignored; a decimal number above 0 and at most a year;
//   whole numbers (ports, thread counts): the whole text is the number, in the given bounds.
// Unset or empty means "use the default" for both.
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvel::platform {

// A setting that holds no usable value (Python: ValueError, unless its area says otherwise).
struct SettingError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// A setting that must be present and is not (Python: RuntimeError).
struct MissingSettingError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline constexpr double kMaxSeconds = 86400.0 * 365;

// s without the blanks (space, tab, CR, LF) around it.
std::string trim_blanks(const std::string& s);

// The setting's text; nullopt when unset or empty.
std::optional<std::string> setting_text(const char* name);

// A number of seconds as above; SettingError naming the setting otherwise.
std::optional<double> seconds_setting(const char* name);

// A whole number in [lo, hi]; SettingError naming the setting and `what` otherwise.
std::optional<long> whole_setting(const char* name, long lo, long hi, const char* what);

}  // namespace quorvel::platform
