#include "quorvel/services/clear_data.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>

#include "quorvel/platform/parallel.hpp"

namespace quorvel::services {

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

const char* skip_ws(const char* p, const char* e) {
    while (p < e && is_ws(*p)) ++p;
    return p;
}

// Moves p only on a full match. The length test comes first, so the comparison cannot read past e.
bool literal(const char*& p, const char* e, std::string_view word) {
    if (static_cast<std::size_t>(e - p) < word.size() || std::memcmp(p, word.data(), word.size()) != 0) return false;
    p += word.size();
    return true;
}

// NaN, Infinity or -Infinity at p (the sign already passed over, `negative`): true when p held
// one of them (or the start of one, then `ok` false).
bool parse_special(const char*& p, const char* e, bool negative, double& out, bool& ok) {
    if (p < e && *p == 'N' && !negative) {
        ok = literal(p, e, "NaN");
        out = std::numeric_limits<double>::quiet_NaN();
        return true;
    }
    if (p < e && *p == 'I') {
        ok = literal(p, e, "Infinity");
        out = negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
        return true;
    }
    return false;
}

// The digits of -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? from p (after the sign), the
// first 19 significant ones gathered in `mantissa` with the places after the point; false when
// p holds no number. `significant` is 99 for more digits than that.
struct Digits {
    std::uint64_t mantissa = 0;
    int significant = 0, places = 0;
    bool integral = true, exponent = false;
};

bool scan_digits(const char*& p, const char* e, Digits& d) {
    if (p < e && *p == '0') {
        ++p;
    } else if (p < e && is_digit(*p)) {
        for (; p < e && is_digit(*p); ++p) {
            d.mantissa = d.mantissa * 10 + static_cast<unsigned>(*p - '0');
            ++d.significant;
        }
    } else {
        return false;
    }
    if (p + 1 < e && *p == '.' && is_digit(p[1])) {
        d.integral = false;
        for (++p; p < e && is_digit(*p); ++p) {
            if (d.significant < 19) {
                d.mantissa = d.mantissa * 10 + static_cast<unsigned>(*p - '0');
                if (d.mantissa != 0) ++d.significant;
                ++d.places;
            } else {
                d.significant = 99;  // too long for the short form below
            }
        }
    }
    if (p < e && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < e && (*q == '+' || *q == '-')) ++q;
        if (q < e && is_digit(*q)) {
            d.exponent = true;
            d.integral = false;
            for (p = q; p < e && is_digit(*p); ++p) {
            }
        }
    }
    return true;
}

// One JSON number (or NaN / Infinity / -Infinity) at p, as the JSON reader takes it and
// float() converts it.
bool parse_number(const char*& p, const char* e, double& out) {
    static constexpr double pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                       1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* b = p;
    const bool negative = p < e && *p == '-';
    if (negative) ++p;
    bool ok = true;
    if (parse_special(p, e, negative, out, ok)) return ok;
    Digits d;
    if (!scan_digits(p, e, d)) return false;
    if (!d.exponent && d.significant <= 15 && d.places <= 22) {
        // Digits and power of ten are exact doubles: one IEEE operation rounds correctly,
        // as a full conversion would.
        double v = static_cast<double>(d.mantissa);
        if (d.places) v /= pow10[d.places];
        out = negative ? -v : v;
    } else {
        auto [end, ec] = std::from_chars(b, p, out);
        if (ec != std::errc() || end != p) return false;  // out of the double range: the reader decides
    }
    if (d.integral && out == 0.0) out = 0.0;  // the integer -0 is 0
    return true;
}

// The inside of one inner array (between its brackets): exactly `count` numbers separated
// by commas, into out.
bool parse_series(const char* p, const char* e, double* out, std::size_t count) {
    p = skip_ws(p, e);
    if (p == e) return count == 0;
    for (std::size_t n = 0;; ++n) {
        // The count is tested before the number is parsed, so nothing is written at out[count].
        if (n == count || !parse_number(p, e, out[n])) return false;
        p = skip_ws(p, e);
        if (p == e) return n + 1 == count;
        if (*p != ',') return false;
        p = skip_ws(p + 1, e);
        // A comma must be followed by another entry, so "1," is declined.
        if (p == e) return false;
    }
}

// Entries of an inner array of numbers: its commas plus one, none when it is blank.
std::size_t count_entries(const char* p, const char* e) {
    p = skip_ws(p, e);
    if (p == e) return 0;
    // Counts separators without looking between them: "1,,2" gives 3 here and fails later in
    // parse_series.
    return 1 + static_cast<std::size_t>(std::count(p, e, ','));
}

// A single forward pass: p_ moves from b_ towards e_ and does not go back. A helper that succeeds
// leaves p_ just behind what it took. When a key or value is declined, run gives up, so p_ need
// not be restored.
class Scanner {
public:
    explicit Scanner(std::string_view s) : b_(s.data()), p_(s.data()), e_(s.data() + s.size()) {}

    std::optional<ClearDataLayout> run() {
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        if (peek() == '}') return std::nullopt;
        bool found = false;
        ClearDataLayout layout;
        for (;;) {
            ws();
            std::string_view key;
            if (!key_string(key)) return std::nullopt;
            ws();
            if (!eat(':')) return std::nullopt;
            ws();
            if (key == "ClearData") {
                if (found) return std::nullopt;  // the reader keeps the last; leave that to it
                found = true;
                layout.value_begin = static_cast<std::size_t>(p_ - b_);
                if (!series_spans(layout.series)) return std::nullopt;
                layout.value_end = static_cast<std::size_t>(p_ - b_);
            } else if (!skip_value()) {
                return std::nullopt;
            }
            ws();
            // After a comma the loop demands another key, so a comma right before the closing
            // brace is declined.
            if (eat(',')) continue;
            if (eat('}')) break;
            return std::nullopt;
        }
        if (!found) return std::nullopt;
        // The first inner array sets the length; with counts 3, 3, 2 the third one makes the whole
        // text decline.
        for (std::size_t i = 0; i < layout.series.size(); ++i) {
            const auto [b, e] = layout.series[i];
            const std::size_t n = count_entries(b_ + b, b_ + e);
            if (i == 0)
                layout.length = n;
            else if (n != layout.length)
                return std::nullopt;
        }
        return layout;
    }

private:
    // The '\0' given at the end equals none of the characters callers compare it with, so they
    // need no end test of their own.
    char peek() const { return p_ < e_ ? *p_ : '\0'; }
    bool eat(char c) {
        if (p_ < e_ && *p_ == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void ws() { p_ = skip_ws(p_, e_); }

    bool key_string(std::string_view& key) {
        if (!eat('"')) return false;
        const char* b = p_;
        while (p_ < e_ && *p_ != '"') {
            // With an escape in it, the raw bytes are not the key's real text, and comparing them
            // with ClearData could miss a match.
            if (*p_ == '\\') return false;
            ++p_;
        }
        if (p_ >= e_) return false;
        key = std::string_view(b, static_cast<std::size_t>(p_ - b));
        ++p_;
        return true;
    }

    // Finds the end of any other value; its validity is the JSON reader's business later.
    bool skip_string() {
        ++p_;  // opening quote
        while (p_ < e_) {
            const char c = *p_++;
            if (c == '\\') {
                // Steps over the escaped character, so that an escaped quote does not end the
                // string.
                ++p_;
            } else if (c == '"') {
                return p_ <= e_;
            }
        }
        return false;
    }
    bool skip_value() {
        const char c = peek();
        if (c == '"') return skip_string();
        if (c == '[' || c == '{') {
            // Both kinds of bracket share one depth and are not matched by kind: [1,{}] goes 1, 2,
            // 1, 0. Strings are skipped whole, so a bracket inside one does not count.
            std::size_t depth = 0;
            while (p_ < e_) {
                const char d = *p_;
                if (d == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                ++p_;
                if (d == '[' || d == '{') {
                    ++depth;
                } else if (d == ']' || d == '}') {
                    if (--depth == 0) return true;
                }
            }
            return false;
        }
        const char* b = p_;
        while (p_ < e_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && !is_ws(*p_)) ++p_;
        // A bare word that runs to the end of the text is declined, because the enclosing object
        // would still have to close.
        return p_ > b && p_ < e_;
    }

    // [[...], [...], ...]: the inside of each inner array, found by its closing bracket (an
    // inner array of numbers holds no other bracket; one that does fails to parse later).
    bool series_spans(std::vector<std::pair<std::size_t, std::size_t>>& spans) {
        if (!eat('[')) return false;
        ws();
        if (peek() == ']') return false;  // no inner arrays: the reader's shape rules apply
        for (;;) {
            ws();
            if (!eat('[')) return false;
            const void* close = std::memchr(p_, ']', static_cast<std::size_t>(e_ - p_));
            if (!close) return false;
            spans.emplace_back(static_cast<std::size_t>(p_ - b_),
                               static_cast<std::size_t>(static_cast<const char*>(close) - b_));
            p_ = static_cast<const char*>(close) + 1;
            ws();
            if (eat(',')) continue;
            return eat(']');
        }
    }

    const char* b_;
    const char* p_;
    const char* e_;
};

}  // namespace

std::optional<ClearDataLayout> locate_clear_data(std::string_view json) { return Scanner(json).run(); }

bool read_clear_data(std::string_view json, const ClearDataLayout& layout, double* out) {
    const auto& spans = layout.series;
    const std::size_t length = layout.length;
    // The size of the text, not the number of entries, decides the threads: below 1 MiB one thread
    // does the work, from there on at most 16.
    const std::size_t bytes = layout.value_end - layout.value_begin;
    // Long answers are read a series at a time on the module's worker pool and thread setting.
    const std::size_t threads = bytes < (1u << 20) ? 1 : std::min<std::size_t>(platform::thread_count(), 16);
    platform::WorkerPool pool(threads);
    // Shared by the workers and only ever changed to false. It lets them skip series not yet begun
    // once one has failed, so a late view of it costs time but not correctness.
    std::atomic<bool> ok{true};
    platform::RunOptions options;
    options.block = 1;
    pool.run(
        static_cast<numeric::Index>(spans.size()),
        [&](std::size_t, numeric::Index i) {
            if (!ok.load(std::memory_order_relaxed)) return;
            // Series i writes only its own row, so the workers need no lock on out: with length 4,
            // series 2 fills out[8] to out[11].
            const auto& span = spans[static_cast<std::size_t>(i)];
            if (!parse_series(json.data() + span.first, json.data() + span.second,
                              out + static_cast<std::size_t>(i) * length, length))
                ok = false;
        },
        options);
    return ok;
}

std::optional<ClearDataScan> scan_clear_data(std::string_view json) {
    auto layout = locate_clear_data(json);
    if (!layout) return std::nullopt;
    ClearDataScan scan{std::move(*layout), {}};
    // Sized from scan.layout, since the local layout has been moved from.
    scan.values.resize(scan.layout.series.size() * scan.layout.length);
    if (!read_clear_data(json, scan.layout, scan.values.data())) return std::nullopt;
    return scan;
}

}  // namespace quorvel::services
