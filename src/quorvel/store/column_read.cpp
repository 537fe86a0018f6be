/*
 * Turns one column of the row a statement is on into a Value. read_column looks the SQL type up in
 * kReaders and hands the chosen reader a Column, which makes the SQLGetData calls and keeps the
 * length indicator that marks NULL. Fixed-size and short values take one call through get; binary
 * and text go through get_long, which collects parts. Readers turn NULL into Null{}, and driver
 * errors go to `fail`, which must not return, because the code after it relies on a successful
 * call.
 */
#include "quorvel/store/column_read.hpp"

#include <sqlext.h>
#include <sqlucode.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "quorvel/store/text.hpp"

namespace quorvel::store {

namespace {

// Server-specific column types the driver reports.
constexpr SQLSMALLINT kSsVariant = -150;
constexpr SQLSMALLINT kSsXml = -152;
constexpr SQLSMALLINT kSsTime2 = -154;
constexpr SQLSMALLINT kSsTimestampOffset = -155;

// Parses "hh:mm:ss[.fffffff]" from `s` at `pos`; advances `pos`.
bool parse_time(const std::string& s, std::size_t& pos, Time& t) {
    int h = 0, m = 0, sec = 0, n = 0;
    if (std::sscanf(s.c_str() + pos, "%2d:%2d:%2d%n", &h, &m, &sec, &n) != 3) return false;
    pos += static_cast<std::size_t>(n);
    int us = 0, digits = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits after the sixth are dropped, not rounded, but still consumed so that `pos`
            // ends past them: ".1234567" gives 123456.
            if (digits < 6) us = us * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        // Scales a short fraction up to microseconds: ".5" is read as 5 with one digit and becomes
        // 500000.
        for (int d = digits; d < 6; ++d) us *= 10;
    }
    t = Time{h, m, sec, us};
    return true;
}

bool parse_date(const std::string& s, std::size_t& pos, Date& d) {
    int n = 0;
    if (std::sscanf(s.c_str() + pos, "%d-%2d-%2d%n", &d.year, &d.month, &d.day, &n) != 3) return false;
    pos += static_cast<std::size_t>(n);
    return true;
}

// The column as the driver hands it out: in one piece, or a long value part by part.
struct Column {
    SQLHSTMT stmt;
    SQLUSMALLINT col;
    const std::function<void()>& fail;
    SQLLEN ind = 0;

    // False for NULL.
    bool get(SQLSMALLINT ctype, void* buf, SQLLEN len) {
        if (!SQL_SUCCEEDED(SQLGetData(stmt, col, ctype, buf, len, &ind))) fail();
        return ind != SQL_NULL_DATA;
    }

    // Each call gives the next part until SQL_NO_DATA. False for NULL.
    bool get_long(SQLSMALLINT ctype, std::size_t unit, std::string& out) {
        // The driver ends each character part with a terminator of one unit, which must not end up
        // in `out`; binary parts have none.
        const std::size_t terminator = ctype == SQL_C_BINARY ? 0 : unit;
        std::vector<char> buf(64 * 1024);
        bool first = true;
        for (;;) {
            const SQLRETURN rc = SQLGetData(stmt, col, ctype, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
            // After earlier parts this means the value is complete; on the first call there was
            // nothing to read, and the caller gets the same answer as for NULL.
            if (rc == SQL_NO_DATA) return !first;
            if (!SQL_SUCCEEDED(rc)) fail();
            first = false;
            // An empty value is not NULL: it comes with length 0, appends nothing and returns
            // true.
            if (ind == SQL_NULL_DATA) return false;
            const std::size_t room = buf.size() - terminator;
            std::size_t got = room;
            // `ind` is the length that was left before this call, so it is the size of this part
            // only when nothing was cut off. A truncated part fills the whole room.
            if (rc == SQL_SUCCESS && ind != SQL_NO_TOTAL) got = std::min<std::size_t>(static_cast<std::size_t>(ind), room);
            got -= got % unit;
            out.append(buf.data(), got);
            if (rc == SQL_SUCCESS) return true;
            // Knowing what is left, take it in one piece.
            if (ind != SQL_NO_TOTAL && static_cast<std::size_t>(ind) > got) {
                // For 200000 bytes of UTF-16 the first call yields 65534, leaving 134466; with the
                // 2-byte terminator the buffer grows to 134468 and the second call finishes.
                const std::size_t want = static_cast<std::size_t>(ind) - got + terminator;
                if (want > buf.size()) buf.resize(want);
            }
        }
    }
};

Value read_bit(Column& c) {
    unsigned char v = 0;
    if (!c.get(SQL_C_BIT, &v, sizeof v)) return Null{};
    return v != 0;
}

Value read_integer(Column& c) {
    std::int64_t v = 0;
    if (!c.get(SQL_C_SBIGINT, &v, sizeof v)) return Null{};
    return v;
}

Value read_double(Column& c) {
    double v = 0;
    if (!c.get(SQL_C_DOUBLE, &v, sizeof v)) return Null{};
    return v;
}

// Fetched as text so that the digits stay exact, which a double could not promise.
Value read_decimal(Column& c) {
    char buf[128] = {};
    if (!c.get(SQL_C_CHAR, buf, sizeof buf)) return Null{};
    return Decimal{buf};
}

Value read_date(Column& c) {
    SQL_DATE_STRUCT d{};
    if (!c.get(SQL_C_TYPE_DATE, &d, sizeof d)) return Null{};
    return Date{d.year, d.month, d.day};
}

Value read_timestamp(Column& c) {
    SQL_TIMESTAMP_STRUCT t{};
    if (!c.get(SQL_C_TYPE_TIMESTAMP, &t, sizeof t)) return Null{};
    // ODBC gives the fraction in nanoseconds; the division cuts it to microseconds, so 123456700
    // becomes 123456.
    return Timestamp{Date{t.year, t.month, t.day}, Time{t.hour, t.minute, t.second, static_cast<int>(t.fraction / 1000)}};
}

// Text that does not parse stays text.
Value read_time(Column& c) {
    char buf[64] = {};
    if (!c.get(SQL_C_CHAR, buf, sizeof buf)) return Null{};
    std::string s(buf);
    std::size_t pos = 0;
    Time t;
    if (!parse_time(s, pos, t)) return s;
    return t;
}

// Local time and offset are kept apart, with no conversion to UTC. If the date or time does not
// parse, the whole text is returned.
Value read_timestamp_offset(Column& c) {
    char buf[96] = {};
    if (!c.get(SQL_C_CHAR, buf, sizeof buf)) return Null{};
    const std::string s(buf);
    std::size_t pos = 0;
    TimestampOffset v;
    if (!parse_date(s, pos, v.local.date)) return s;
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
    if (!parse_time(s, pos, v.local.time)) return s;
    while (pos < s.size() && s[pos] == ' ') ++pos;
    int oh = 0, om = 0;
    // The sign covers hours and minutes alike: "-05:30" gives -(5 * 60 + 30) = -330.
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) == 2)
        v.offset_minutes = (s[pos] == '-' ? -1 : 1) * (oh * 60 + om);
    return v;
}

Value read_guid(Column& c) {
    char buf[64] = {};
    if (!c.get(SQL_C_CHAR, buf, sizeof buf)) return Null{};
    return Guid{buf};
}

Value read_binary(Column& c) {
    Bytes b;
    if (!c.get_long(SQL_C_BINARY, 1, b.data)) return Null{};
    return b;
}

// All text, and anything without a natural value of its own, comes as UTF-16 so that the
// server's code page never matters.
Value read_text(Column& c) {
    std::string raw;
    if (!c.get_long(SQL_C_WCHAR, sizeof(char16_t), raw)) return Null{};
    // `raw` holds bytes without a terminator, so its size divided by the unit size is the exact
    // number of code units.
    return utf16_to_utf8(
        std::u16string_view(reinterpret_cast<const char16_t*>(raw.data()), raw.size() / sizeof(char16_t)));
}

struct TypeReader {
    SQLSMALLINT sql_type;
    Value (*read)(Column&);
};

// A type not listed is read as text.
constexpr TypeReader kReaders[] = {
    {SQL_BIT, read_bit},
    {SQL_TINYINT, read_integer},
    {SQL_SMALLINT, read_integer},
    {SQL_INTEGER, read_integer},
    {SQL_BIGINT, read_integer},
    {SQL_REAL, read_double},
    {SQL_FLOAT, read_double},
    {SQL_DOUBLE, read_double},
    {SQL_DECIMAL, read_decimal},
    {SQL_NUMERIC, read_decimal},
    {SQL_TYPE_DATE, read_date},
    {SQL_TYPE_TIMESTAMP, read_timestamp},
    {SQL_TYPE_TIME, read_time},
    {kSsTime2, read_time},
    {kSsTimestampOffset, read_timestamp_offset},
    {SQL_GUID, read_guid},
    {SQL_BINARY, read_binary},
    {SQL_VARBINARY, read_binary},
    {SQL_LONGVARBINARY, read_binary},
    {kSsVariant, read_text},
    {kSsXml, read_text},
};

}  // namespace

Value read_column(SQLHSTMT stmt, SQLUSMALLINT col, SQLSMALLINT sql_type, const std::function<void()>& fail) {
    Column c{stmt, col, fail};
    const auto* end = std::end(kReaders);
    const auto* r = std::find_if(std::begin(kReaders), end, [&](const TypeReader& t) { return t.sql_type == sql_type; });
    return (r == end ? read_text : r->read)(c);
}

}  // namespace quorvel::store
