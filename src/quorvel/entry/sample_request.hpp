#pragma once
// The built-in sample request of the command-line entry, as JSON text.

namespace quorvel::entry {

extern const char* const sample_request_json;

}  // namespace quorvel::entry
