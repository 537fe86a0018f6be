#pragma once
// Failures of the SQL Server client. The binding layer turns each kind into the matching
// member of the module's DB-API style error family, keeping the server's number and text.
#include <stdexcept>
#include <string>

namespace quorvel::store {

enum class DbErrorKind {
    Interface,     // misuse of the client or its setup (driver missing, closed cursor, bad setting)
    Database,      // a server error of no more specific kind
    Data,          // a value that does not fit (overflow, bad conversion)
    Operational,   // unreachable server, refused login, lost connection, time-out
    Integrity,     // a constraint the statement would break
    Internal,      // the driver lost track of its own state
    Programming,   // a wrong statement or placeholder use
    NotSupported,  // something the client or server cannot do
};

struct DbError : std::runtime_error {
    DbError(DbErrorKind kind, const std::string& what, std::string server_message = {},
            long number = 0, std::string sqlstate = {})
        : std::runtime_error(what),
          kind(kind),
          number(number),
          server_message(server_message.empty() ? what : std::move(server_message)),
          sqlstate(std::move(sqlstate)) {}

    DbErrorKind kind;
    long number;                 // the server's error number, 0 when the client itself failed
    std::string server_message;  // the diagnostic text alone, without our context
    std::string sqlstate;        // five-character ODBC state, empty when not from the driver
};

}  // namespace quorvel::store
