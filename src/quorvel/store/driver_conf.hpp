#pragma once
// The driver takes its certificate settings (CA file, host-name check) only from a freetds.conf
// file, never from the connection string. The client therefore keeps a file of its own for the
// process, with one section per server and TLS setup it has connected with, and points
// FREETDSCONF at it. A file the user had named in FREETDSCONF is copied to the top of it, so
// other FreeTDS users in the process find their sections as before. The file and the CA copies
// live in memory (memfd), read through /proc: nothing is written to disk, so nothing outlives
// the process, whatever ends it.
#include <string>

#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/client_settings.hpp"

namespace quorvel::store {

// The name of the section that describes `addr` with `tls` (to pass as SERVERNAME), made if it
// is new. The CA file is copied into memory too, so its path never has to be quoted.
// DbError(Interface) for an address the file cannot carry or a file that cannot be written.
std::string driver_section(const ServerAddress& addr, const TlsSettings& tls);

}  // namespace quorvel::store
