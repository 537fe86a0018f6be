#pragma once
// Column values and parameter values as the client moves them, free of Python.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace quorvel::store {

struct Null {};
struct Bytes {
    std::string data;
};
// Exact decimal in plain notation ("-12.3400"), as the server or the caller wrote it.
struct Decimal {
    std::string text;
    int precision = 0;  // for parameters: total digits and digits after the point
    int scale = 0;
};
struct Date {
    int year = 1, month = 1, day = 1;
};
struct Time {
    int hour = 0, minute = 0, second = 0, microsecond = 0;
};
struct Timestamp {
    Date date;
    Time time;
};
struct TimestampOffset {
    Timestamp local;
    int offset_minutes = 0;  // east of UTC
};
struct Guid {
    std::string text;
};

// Text is UTF-8.
using Value = std::variant<Null, bool, std::int64_t, double, std::string, Bytes, Decimal, Date, Time,
                           Timestamp, TimestampOffset, Guid>;
using Row = std::vector<Value>;

}  // namespace quorvel::store
