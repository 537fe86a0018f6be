#pragma once
// The driver takes its certificate settings (CA file, host-name check) only from a freetds.conf
// file, never from the connection string. The client therefore keeps a file of its own for the
// process, with one section per server and TLS setup it has connected with, and points
// FREETDSCONF at it. A file the user had named in FREETDSCONF is copied to the top of it, so
// other FreeTDS users in the process find their sections as before.
#include <string>

#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/client_settings.hpp"

namespace quorvel::store {

// The name of the section that describes `addr` with `tls` (to pass as SERVERNAME), made if it
// is new. The CA file is copied next to the file, so its path never has to be quoted.
// DbError(Interface) for an address the file cannot carry or a file that cannot be written.
std::string driver_section(const ServerAddress& addr, const TlsSettings& tls);

}  // namespace quorvel::store
