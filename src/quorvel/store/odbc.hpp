#pragma once
// SQL Server client over ODBC (unixODBC driver manager, FreeTDS driver). RAII throughout:
// a Connection disconnects when it is closed or destroyed, and takes its open statements
// with it. All calls block; callers that hold an interpreter lock release it around them.
// Every wait on the server is bounded: the login by ClientTimeouts::login_seconds, each
// statement's answer (and each stretch of rows without progress) by query_seconds, and any
// of them by the interrupt check given at connect, polled about every 50 ms.
#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/client_settings.hpp"
#include "quorvel/store/value.hpp"
#include "quorvel/store/watchdog.hpp"

namespace quorvel::store {

struct ColumnInfo {
    std::string name;
    SQLSMALLINT sql_type = 0;
    SQLULEN size = 0;
    SQLSMALLINT digits = 0;
    bool nullable = true;
};

class Statement;

class Connection {
public:
    // Connects and logs in; DbError(Operational) names the server and what went wrong.
    // platform::Stopped when `interrupted` asked to stop a wait.
    Connection(const ConnectParams& params, const ClientTimeouts& timeouts, StopCheck interrupted = {});
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool is_open() const;
    void commit();
    void rollback();
    // Frees the statements still open on this connection, then disconnects. Idempotent.
    void close() noexcept;

    // The server as the caller named it, for messages (never the credentials).
    const std::string& server() const { return server_; }
    const ClientTimeouts& timeouts() const { return timeouts_; }

private:
    friend class Statement;
    void end_transaction(SQLSMALLINT how, const char* what);
    void close_locked() noexcept;
    // Runs driver calls that wait on the server, bounded by `seconds` without progress and by
    // the interrupt check; DbError(Operational) on time-out, platform::Stopped on interrupt.
    void bounded(const std::function<void(Watch&)>& calls, unsigned seconds);
    // The same for the clean-up calls, which cannot fail: a time-out only cuts the wait short.
    void bounded_quietly(const std::function<void()>& calls) noexcept;

    mutable std::mutex mu_;  // one driver call at a time on this connection and its statements
    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::string server_;
    ClientTimeouts timeouts_;
    StopCheck interrupted_;
    PeerSockets sockets_;
    std::vector<Statement*> statements_;
};

class Statement {
public:
    explicit Statement(std::shared_ptr<Connection> conn);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Runs `sql` (with '?' markers, one per value) and positions on its first result set that
    // has columns, if any. Values are bound as typed parameters.
    void execute(const std::string& sql, const std::vector<Value>& params);
    // Columns of the current result set; empty when the statement produced none.
    const std::vector<ColumnInfo>& columns() const { return columns_; }
    // Rows affected by the last statement without a result set, -1 when unknown.
    long row_count() const { return row_count_; }
    // Up to max_rows further rows of the current result set (0: all of them).
    std::vector<Row> fetch(std::size_t max_rows);
    void close() noexcept;
    bool is_open() const;

    const std::shared_ptr<Connection>& connection() const { return conn_; }

private:
    friend class Connection;
    void free_locked() noexcept;
    void describe();
    [[noreturn]] void fail();

    std::shared_ptr<Connection> conn_;
    SQLHSTMT stmt_ = SQL_NULL_HSTMT;
    std::vector<ColumnInfo> columns_;
    long row_count_ = -1;
    bool rows_pending_ = false;
};

}  // namespace quorvel::store
