#pragma once
// Statement texts with the familiar Python placeholders (%s, %d, %(name)s, %% for a percent
// sign), rewritten to the driver's parameter markers so that values are always bound by the
// server and never spliced into the text.
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::store {

struct Placeholder {
    bool named = false;
    std::size_t position = 0;  // 0-based, for %s and %d
    std::string name;          // for %(name)s and %(name)d
};

struct MarkedStatement {
    std::string sql;                 // with one '?' per placeholder
    std::vector<Placeholder> slots;  // in text order
    bool named = false;              // all slots named (false when there are none)
};

// A lone or unknown '%' sequence, or positional and named placeholders mixed, raise
// DbError(Programming) before anything is sent.
MarkedStatement mark_placeholders(std::string_view sql);

}  // namespace quorvel::store
