/*
 * Turns SQL with %s, %d and %(name)s placeholders into SQL with '?' markers, and records for each
 * marker which argument fills it. A single pass copies the other characters and throws at the
 * first malformed placeholder; a mix of both styles is refused at the end. Quotes get no special
 * treatment, so a percent sign inside a string literal must be doubled too.
 */
#include "quorvel/store/placeholders.hpp"

#include "quorvel/store/db_error.hpp"

namespace quorvel::store {

namespace {

[[noreturn]] void bad(const std::string& what) {
    throw DbError(DbErrorKind::Programming, what);
}

}  // namespace

MarkedStatement mark_placeholders(std::string_view sql) {
    MarkedStatement out;
    out.sql.reserve(sql.size());
    std::size_t npositional = 0;
    std::size_t nnamed = 0;
    for (std::size_t i = 0; i < sql.size(); ++i) {
        const char c = sql[i];
        if (c != '%') {
            out.sql.push_back(c);
            continue;
        }
        if (i + 1 >= sql.size()) bad("the statement ends with a lone '%'; write %% for a percent sign");
        const char f = sql[i + 1];
        if (f == '%') {
            out.sql.push_back('%');
            ++i;
        } else if (f == 's' || f == 'd') {
            out.sql.push_back('?');
            // "a = %s and b = %d" gives positions 0 and 1.
            out.slots.push_back({false, npositional++, {}});
            ++i;
        } else if (f == '(') {
            const std::size_t close = sql.find(')', i + 2);
            if (close == std::string_view::npos)
                bad("unterminated placeholder name at offset " + std::to_string(i));
            if (close + 1 >= sql.size() || (sql[close + 1] != 's' && sql[close + 1] != 'd'))
                bad("placeholder %(" + std::string(sql.substr(i + 2, close - i - 2)) +
                    ") must be followed by s or d");
            out.sql.push_back('?');
            // A name used twice gets two slots, one per marker.
            out.slots.push_back({true, 0, std::string(sql.substr(i + 2, close - i - 2))});
            ++nnamed;
            // In "%(id)s" close is 4, so i becomes 5, the s, and the loop steps past it.
            i = close + 1;
        } else {
            bad(std::string("unsupported placeholder '%") + f + "' at offset " + std::to_string(i) +
                "; use %s, %d or %(name)s, and %% for a percent sign");
        }
    }
    if (npositional > 0 && nnamed > 0) bad("the statement mixes %s and %(name)s placeholders");
    out.named = nnamed > 0;
    return out;
}

}  // namespace quorvel::store
