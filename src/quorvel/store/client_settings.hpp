#pragma once
// Deployment settings of the SQL Server client, read from the environment at each use.
#include <string>

namespace quorvel::store {

// QUORVEL_DB_LOGIN_TIMEOUT (default 15 s) bounds connecting and logging in;
// QUORVEL_DB_TIMEOUT (default 600 s) bounds each wait for a statement's answer.
// Whole seconds, at least 1: a client that can wait forever could hang its caller.
struct ClientTimeouts {
    unsigned login_seconds = 15;
    unsigned query_seconds = 600;
};
ClientTimeouts read_timeouts();

// Where a binary package keeps its own copy of the FreeTDS ODBC driver, relative to the
// directory of the extension module.
inline constexpr const char* kBundledTdsDriver = "_odbc/libtdsodbc.so";

// The directory of the binary (the extension module, or a program linked with the core)
// that holds this code; empty when the loader cannot tell.
std::string own_binary_dir();

// QUORVEL_TDS_DRIVER if set (it must name an existing file), else the copy that a binary
// package carries at package_dir/kBundledTdsDriver, else the FreeTDS ODBC driver from the
// usual library directories. The first form looks beside own_binary_dir().
std::string find_tds_driver();
std::string find_tds_driver(const std::string& package_dir);

// QUORVEL_TDS_VERSION: the protocol version asked for (7.1 to 7.4); unset or auto ask for 7.4,
// and the server answers with the version it speaks.
std::string read_tds_version();

// How the connection is protected, from QUORVEL_DB_ENCRYPT (off | request | require, default
// require), QUORVEL_DB_CA_FILE (a PEM bundle; by default the system's) and
// QUORVEL_DB_TRUST_SERVER_CERTIFICATE (yes: the certificate is not checked at all).
enum class Encrypt { Off, Request, Require };
struct TlsSettings {
    Encrypt encrypt = Encrypt::Require;
    std::string ca_file;  // empty: the system's bundle
    bool trust_server_certificate = false;
};
TlsSettings read_tls_settings();
const char* encrypt_name(Encrypt e);

// Where the stored models live: QUORVEL_DB_HOST (required), QUORVEL_DB_USER (default "sa"),
// QUORVEL_DB_PASSWORD (required, may be empty), QUORVEL_DB_NAME (default "alert").
struct ModelStoreSettings {
    std::string host;
    std::string user;
    std::string pwd;
    std::string database;
};
ModelStoreSettings read_model_store_settings();

}  // namespace quorvel::store
