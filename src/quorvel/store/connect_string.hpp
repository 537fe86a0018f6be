#pragma once
// The driver's connection string: server address, credentials, database and client options.
// Every value is braced and escaped, so no value can add or change an attribute.
#include <string>
#include <string_view>

#include "quorvel/store/client_settings.hpp"

namespace quorvel::store {

struct ServerAddress {
    std::string server;  // host name, address, or host\instance
    std::string port;    // decimal, empty for a named instance
};

// "host", "host:port", "host,port", "[v6addr]:port", "host\instance"; a bare IPv6 address is
// kept whole. Without a port and instance the server's usual port 1433 is used.
ServerAddress parse_host(std::string_view host);

// The value as the driver manager and the driver both read it back unchanged, or
// DbError(Interface) for a value they cannot both carry (NUL; '}' together with ';').
std::string braced(std::string_view value);

// The password as the connection string's last attribute: as `braced`, and also one with '}'
// and ';' that the driver reads whole and in which the driver manager finds no attribute
// (no "};", no '=' after its first '}'); DbError(Interface) otherwise.
std::string braced_password(std::string_view value);

struct ConnectParams {
    std::string host;
    std::string user;
    std::string password;
    std::string database;
    std::string driver;       // path of the ODBC driver library
    std::string tds_version;  // empty: let the driver negotiate
    TlsSettings tls;
};

// With `servername`, the server's address and certificate settings come from that section of
// the driver's settings file (see driver_conf.hpp) instead of SERVER and PORT.
std::string connection_string(const ConnectParams& p, const std::string& servername = {});

// Overwrites a buffer that held a secret before it is released.
void wipe(std::string& s) noexcept;
void wipe(std::u16string& s) noexcept;

}  // namespace quorvel::store
