#include "quorvel/services/clear_data.hpp"

#include <charconv>
#include <limits>

namespace quorvel::services {

namespace {

class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}

    std::optional<ClearDataScan> run() {
        ws();
        if (!eat('{')) return std::nullopt;
        ws();
        if (peek() == '}') return std::nullopt;
        bool found = false;
        ClearDataScan scan;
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
                scan.value_begin = p_;
                if (!matrix(scan)) return std::nullopt;
                scan.value_end = p_;
            } else if (!skip_value()) {
                return std::nullopt;
            }
            ws();
            if (eat(',')) continue;
            if (eat('}')) break;
            return std::nullopt;
        }
        if (!found) return std::nullopt;
        return scan;
    }

private:
    char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
    bool eat(char c) {
        if (p_ < s_.size() && s_[p_] == c) {
            ++p_;
            return true;
        }
        return false;
    }
    void ws() {
        while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
    }
    bool literal(std::string_view word) {
        if (s_.substr(p_, word.size()) != word) return false;
        p_ += word.size();
        return true;
    }

    bool key_string(std::string_view& key) {
        if (!eat('"')) return false;
        const std::size_t b = p_;
        while (p_ < s_.size() && s_[p_] != '"') {
            if (s_[p_] == '\\') return false;
            ++p_;
        }
        if (p_ >= s_.size()) return false;
        key = s_.substr(b, p_ - b);
        ++p_;
        return true;
    }

    // Finds the end of any value; validity is the JSON reader's business later.
    bool skip_string() {
        ++p_;  // opening quote
        while (p_ < s_.size()) {
            const char c = s_[p_++];
            if (c == '\\') {
                ++p_;
            } else if (c == '"') {
                return true;
            }
        }
        return false;
    }
    bool skip_value() {
        const char c = peek();
        if (c == '"') return skip_string();
        if (c == '[' || c == '{') {
            std::size_t depth = 0;
            while (p_ < s_.size()) {
                const char d = s_[p_];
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
        const std::size_t b = p_;
        while (p_ < s_.size()) {
            const char d = s_[p_];
            if (d == ',' || d == '}' || d == ']' || d == ' ' || d == '\t' || d == '\n' || d == '\r') break;
            ++p_;
        }
        return p_ > b && p_ < s_.size();
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    bool number(double& out) {
        const char c = peek();
        if (c == 'N') {
            if (!literal("NaN")) return false;
            out = std::numeric_limits<double>::quiet_NaN();
            return true;
        }
        if (c == 'I') {
            if (!literal("Infinity")) return false;
            out = std::numeric_limits<double>::infinity();
            return true;
        }
        const std::size_t b = p_;
        if (c == '-') {
            ++p_;
            if (peek() == 'I') {
                if (!literal("Infinity")) return false;
                out = -std::numeric_limits<double>::infinity();
                return true;
            }
        }
        // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
        if (peek() == '0') {
            ++p_;
        } else if (digit(peek())) {
            while (digit(peek())) ++p_;
        } else {
            return false;
        }
        bool integral = true;
        if (peek() == '.' && p_ + 1 < s_.size() && digit(s_[p_ + 1])) {
            integral = false;
            ++p_;
            while (digit(peek())) ++p_;
        }
        if ((peek() == 'e' || peek() == 'E')) {
            std::size_t q = p_ + 1;
            if (q < s_.size() && (s_[q] == '+' || s_[q] == '-')) ++q;
            if (q < s_.size() && digit(s_[q])) {
                integral = false;
                p_ = q;
                while (digit(peek())) ++p_;
            }
        }
        auto [end, ec] = std::from_chars(s_.data() + b, s_.data() + p_, out);
        if (ec != std::errc() || end != s_.data() + p_) return false;
        if (integral && out == 0.0) out = 0.0;  // the integer -0 is 0
        return true;
    }

    bool matrix(ClearDataScan& scan) {
        if (!eat('[')) return false;
        ws();
        if (peek() == ']') return false;  // no inner arrays: the reader's shape rules apply
        scan.values.reserve(s_.size() / 12);
        for (;;) {
            ws();
            if (!eat('[')) return false;
            std::size_t count = 0;
            ws();
            if (!eat(']')) {
                for (;;) {
                    ws();
                    double v;
                    if (!number(v)) return false;
                    scan.values.push_back(v);
                    ++count;
                    ws();
                    if (eat(',')) continue;
                    if (eat(']')) break;
                    return false;
                }
            }
            if (scan.rows == 0)
                scan.cols = count;
            else if (count != scan.cols)
                return false;
            ++scan.rows;
            ws();
            if (eat(',')) continue;
            if (eat(']')) return true;
            return false;
        }
    }

    std::string_view s_;
    std::size_t p_ = 0;
};

}  // namespace

std::optional<ClearDataScan> scan_clear_data(std::string_view json) { return Scanner(json).run(); }

}  // namespace quorvel::services
