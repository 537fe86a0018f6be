#pragma once
// UTF-8 <-> UTF-16 for the driver's wide interface.
#include <string>
#include <string_view>

namespace quorvel::store {

// Invalid UTF-8 raises DbError(Data).
std::u16string utf8_to_utf16(std::string_view s);
// A lone surrogate becomes U+FFFD, as a decoder with errors="replace" would give.
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace quorvel::store
