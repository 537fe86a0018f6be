/*
 * Builds URL query text: one byte-wise encoder serves both the percent and the form style, and
 * query_string joins the pairs with whichever style the caller passes in.
 */
#include "quorvel/services/query.hpp"

namespace quorvel::services {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

std::string encode(const std::string& text, bool blank_as_plus) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three characters per byte is the worst case, so the appends need no further allocation.
    out.reserve(text.size() * 3);
    // Read as unsigned, bytes from 0x80 up keep both hex indices within 0 to 15: the bytes C3 A9
    // become %C3%A9.
    for (unsigned char c : text) {
        if (unreserved(c)) {
            out += static_cast<char>(c);
        } else if (c == ' ' && blank_as_plus) {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

}  // namespace

std::string percent_encode(const std::string& utf8) { return encode(utf8, false); }

std::string form_encode(const std::string& utf8) { return encode(utf8, true); }

std::string query_string(const QueryPairs& pairs, std::string (*enc)(const std::string&)) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        out += enc(value);
    }
    return out;
}

}  // namespace quorvel::services
