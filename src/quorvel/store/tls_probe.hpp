#pragma once
// Why the driver could not set up an encrypted connection. The driver reports every such
// failure as the same "connection failed"; this asks the server again, up to the end of the TLS
// handshake and never further (no login is sent), and says what is wrong: encryption required
// but not offered, or a certificate that does not verify and why.
#include <chrono>
#include <string>

#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/client_settings.hpp"

namespace quorvel::store {

// The reason as a phrase ("... has expired ..."), or empty when encryption does not explain
// the failure (or the server could not be asked by `deadline`).
std::string explain_tls_failure(const ServerAddress& addr, const TlsSettings& tls,
                                std::chrono::steady_clock::time_point deadline);

}  // namespace quorvel::store
