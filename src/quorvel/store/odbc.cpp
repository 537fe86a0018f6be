#include "quorvel/store/odbc.hpp"

#include <sqlucode.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "quorvel/store/column_read.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/driver_conf.hpp"
#include "quorvel/store/text.hpp"
#include "quorvel/store/tls_probe.hpp"

namespace quorvel::store {

// wide() casts char16_t buffers to SQLWCHAR and their lengths are passed in characters. With a
// 4-byte SQLWCHAR the driver would read and write past the end of them.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "the driver manager must use 16-bit wide characters");

namespace {

// The driver's own numbers for "no connection could be made" and for a connection that
// broke under it (read failed, write failed, end of stream, connection dead).
constexpr long kDriverCannotConnect = 20009;
bool is_broken_link(long native) {
    return native == 20002 || native == 20004 || native == 20006 || native == 20017 || native == 20047;
}

// Longest text the server takes as NVARCHAR(n); longer values go as the unbounded type,
// which the driver would otherwise cut without a word.
constexpr std::size_t kMaxNvarchar = 4000;
// This limit counts bytes while kMaxNvarchar counts UTF-16 units, so both come to 8000 bytes of
// data.
constexpr std::size_t kMaxVarbinary = 8000;

SQLHENV environment() {
    // One environment for the process, never freed: the driver manager keeps drivers loaded
    // while it lives, and freeing it during interpreter exit would race with open handles.
    static SQLHENV env = [] {
        // When this initialiser throws, the static stays unset and the next call tries again.
        // Threads that arrive during the first call wait for it to finish.
        SQLHENV h = SQL_NULL_HENV;
        if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &h)))
            throw DbError(DbErrorKind::Interface, "the ODBC driver manager could not start");
        // The version must be set before a connection handle can be allocated from the
        // environment. It also selects the ODBC 3 states that kind_of_state matches, such as HY000
        // where ODBC 2 has S1000.
        SQLSetEnvAttr(h, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        return h;
    }();
    return env;
}

// The pointer holds only until the string is resized, moved or destroyed. An empty string still
// yields a valid address, that of its terminator.
SQLWCHAR* wide(std::u16string& s) {
    return reinterpret_cast<SQLWCHAR*>(s.data());
}

// One diagnostic of a failed call. A native number of 0 marks a record without a number from the
// server or the driver, and raise_diag prefers records that have one.
struct DiagRecord {
    std::string state;
    long native = 0;
    std::string text;
};

// "[FreeTDS][SQL Server]Login failed" -> "Login failed": the bracketed source tags say which
// layer spoke, which our own message states more plainly.
std::string strip_tags(std::string text) {
    // "[a][b]x" moves i to 3 and then to 6, which leaves "x". A bracket that is never closed ends
    // the loop, so the text from there on is kept.
    std::size_t i = 0;
    while (i < text.size() && text[i] == '[') {
        const std::size_t close = text.find(']', i);
        if (close == std::string::npos) break;
        i = close + 1;
    }
    text.erase(0, i);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::vector<DiagRecord> diagnostics(SQLSMALLINT type, SQLHANDLE h) {
    std::vector<DiagRecord> out;
    if (h == SQL_NULL_HANDLE) return out;
    // Records count from 1, and the loop ends at the first number that has none, or after 31. They
    // must be read before the next ordinary call on the same handle, which discards them.
    for (SQLSMALLINT i = 1; i < 32; ++i) {
        SQLWCHAR state[6] = {};
        SQLINTEGER native = 0;
        std::u16string msg(1024, u'\0');
        SQLSMALLINT len = 0;
        SQLRETURN rc = SQLGetDiagRecW(type, h, i, state, &native, wide(msg),
                                      static_cast<SQLSMALLINT>(msg.size()), &len);
        // The reported length leaves out the terminator, so 1024 units hold at most 1023
        // characters. A message of 1500 is read again, under the same record number, into 1501
        // units.
        if (rc == SQL_SUCCESS_WITH_INFO && len >= static_cast<SQLSMALLINT>(msg.size())) {
            msg.assign(static_cast<std::size_t>(len) + 1, u'\0');
            rc = SQLGetDiagRecW(type, h, i, state, &native, wide(msg),
                                static_cast<SQLSMALLINT>(msg.size()), &len);
        }
        if (!SQL_SUCCEEDED(rc)) break;
        // Without the upper bound, a length beyond the buffer would pad the text with null
        // characters; a negative length counts as 0.
        msg.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(len, 0)),
                                         msg.size()));
        DiagRecord r;
        r.state = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(state), 5));
        r.native = native;
        r.text = strip_tags(utf16_to_utf8(msg));
        out.push_back(std::move(r));
    }
    return out;
}

// Sorts an SQLSTATE into the error kinds callers act on. The order matters: exact states come
// before their class, so HYC00 gives NotSupported and HY001 Operational, while an HY state not
// named earlier falls through to Interface. A state that matches nothing becomes Database.
DbErrorKind kind_of_state(const std::string& s) {
    auto starts = [&](const char* p) { return s.rfind(p, 0) == 0; };
    if (starts("08") || s == "28000" || starts("HYT") || s == "40001" || s == "HY001")
        return DbErrorKind::Operational;
    if (starts("23")) return DbErrorKind::Integrity;
    if (starts("22")) return DbErrorKind::Data;
    if (starts("42") || s == "37000" || starts("3D") || starts("3F") || s == "07002" ||
        s == "07001" || s == "21S01" || s == "21S02")
        return DbErrorKind::Programming;
    if (s == "0A000" || s == "HYC00" || s == "IM001") return DbErrorKind::NotSupported;
    if (s == "HY000" || s.empty() || starts("01")) return DbErrorKind::Database;
    if (starts("IM") || starts("HY")) return DbErrorKind::Interface;
    return DbErrorKind::Database;
}

bool is_timeout(const std::string& s) { return s == "HYT00" || s == "HYT01"; }

// Looks through the whole list, since the record that tells of the lost link may stand behind a
// generic one. Class 08 is the SQLSTATE class of connection errors.
bool names_link(const std::vector<DiagRecord>& recs) {
    for (const auto& r : recs)
        if (r.state.rfind("08", 0) == 0 || is_broken_link(r.native)) return true;
    return false;
}

// The diagnostics of a failed call on an open connection. A connection reset under the driver
// leaves only a generic record ("Unknown error") or none; when the driver counts the connection
// as dead, say so instead.
std::vector<DiagRecord> failure_diagnostics(SQLSMALLINT type, SQLHANDLE h, SQLHDBC dbc) {
    // The records are taken before the connection is asked whether it is dead: when h is the
    // connection itself, that question would discard them.
    std::vector<DiagRecord> recs = diagnostics(type, h);
    if (names_link(recs) || dbc == SQL_NULL_HDBC) return recs;
    SQLUINTEGER dead = SQL_CD_FALSE;
    if (!SQL_SUCCEEDED(SQLGetConnectAttr(dbc, SQL_ATTR_CONNECTION_DEAD, &dead, 0, nullptr)) || dead != SQL_CD_TRUE)
        return recs;
    // The added record goes first and has number 0. Its class 08 makes names_link true, so
    // raise_diag reports a lost connection, yet a numbered record behind it still supplies the
    // error's number, state and server message.
    std::vector<DiagRecord> out{{"08S01", 0, "the connection was closed or reset by the server or the network"}};
    for (auto& r : recs)
        if (r.native != 0) out.push_back(std::move(r));  // the server's own words, if any
    return out;
}

// The driver says only "connection failed" when the encryption it was asked for could not be
// set up; then the reason may be found by asking the server (see tls_probe.hpp).
bool encryption_may_explain(const std::vector<DiagRecord>& recs) {
    bool failed = false;
    for (const auto& r : recs) {
        // A refused login or a time-out has a cause of its own, so one such record outweighs a
        // 20002 before or after it: 20002 followed by 18456 gives false.
        if (r.state == "28000" || r.native == 18456 || is_timeout(r.state)) return false;
        if (r.native == 20002) failed = true;
    }
    return failed;
}

// The record that names the error: the first with the server's number, else the first of all.
const DiagRecord* primary_record(const std::vector<DiagRecord>& recs) {
    for (const auto& r : recs)
        if (r.native != 0) return &r;
    return recs.empty() ? nullptr : &recs.front();
}

// Every record's words once, in their order.
std::string joined_text(const std::vector<DiagRecord>& recs) {
    std::string text;
    for (const auto& r : recs) {
        if (r.text.empty() || text.find(r.text) != std::string::npos) continue;
        if (!text.empty()) text += "; ";
        text += r.text;
    }
    return text.empty() ? "no diagnostic from the driver" : text;
}

// What failed, in our words, with its kind (`kind` the state's, changed where the words say more).
std::string failure_words(const std::vector<DiagRecord>& recs, bool connecting, const std::string& server,
                          const ClientTimeouts& timeouts, long number, const std::string& text, DbErrorKind& kind) {
    bool login_refused = false, timed_out = false;
    for (const auto& r : recs) {
        if (r.state == "28000" || r.native == 18456) login_refused = true;
        if (is_timeout(r.state)) timed_out = true;
    }
    const bool link = names_link(recs);
    if (connecting) {
        kind = login_refused || timed_out || link ? DbErrorKind::Operational : kind;
        if (login_refused)
            return "SQL Server at " + server + " refused the login: " + text +
                   " (the login name and password; for the model store QUORVEL_DB_USER and QUORVEL_DB_PASSWORD)";
        if (timed_out)
            return "SQL Server at " + server + " did not complete the login within " +
                   std::to_string(timeouts.login_seconds) + " s (QUORVEL_DB_LOGIN_TIMEOUT): " + text;
        if (number == kDriverCannotConnect)
            return "cannot connect to SQL Server at " + server +
                   ": nothing answered there (no server listening, or the address is wrong): " + text;
        return "cannot connect to SQL Server at " + server + ": " + text;
    }
    if (timed_out) {
        kind = DbErrorKind::Operational;
        return "SQL Server at " + server + " did not answer within " + std::to_string(timeouts.query_seconds) +
               " s (QUORVEL_DB_TIMEOUT): " + text;
    }
    if (link) {
        kind = DbErrorKind::Operational;
        return "lost the connection to SQL Server at " + server + ": " + text;
    }
    if (number != 0) return "SQL Server error " + std::to_string(number) + ": " + text;
    return text;
}

// What the driver said, as one error, saying what we were doing and where.
[[noreturn]] void raise_diag(const std::vector<DiagRecord>& recs, bool connecting,
                             const std::string& server, const ClientTimeouts& timeouts) {
    const DiagRecord* primary = primary_record(recs);
    const std::string text = joined_text(recs);
    const std::string state = primary ? primary->state : std::string();
    const long number = primary ? primary->native : 0;
    DbErrorKind kind = kind_of_state(state);
    const std::string what = failure_words(recs, connecting, server, timeouts, number, text, kind);
    // The server's own words where it spoke; else the driver's.
    std::string message = primary && !primary->text.empty() ? primary->text : text;
    throw DbError(kind, what, message, number, state);
}

// Binds one parameter by the type of its value, into storage of its own (`b`), whose
// addresses must stay put until the statement has run.
struct ParamBinder {
    SQLHSTMT stmt;
    // The marker's number, counted from 1 as ODBC does.
    SQLUSMALLINT n;
    struct Buffer {
        std::u16string wtext;
        std::string bytes;
        std::int64_t i = 0;
        double d = 0;
        unsigned char bit = 0;
        SQL_DATE_STRUCT date{};
        SQL_TIMESTAMP_STRUCT ts{};
        // The length of the data in bytes, or SQL_NULL_DATA for NULL. The driver reads it when the
        // statement runs, so it has to live as long as the data. Types of fixed size pass no
        // indicator.
        SQLLEN ind = 0;
    }& b;

    SQLRETURN bind(SQLSMALLINT ctype, SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits, void* data,
                   SQLLEN length, SQLLEN* ind) const {
        return SQLBindParameter(stmt, n, SQL_PARAM_INPUT, ctype, sql_type, size, digits, data, length, ind);
    }
    // Text in a byte buffer of its own, its length the indicator.
    SQLRETURN bind_text(std::string text, SQLSMALLINT ctype, SQLSMALLINT sql_type, SQLULEN size, SQLSMALLINT digits) const {
        // The text is stored first, so that the pointer and the length refer to the copy that
        // stays. `size` is the column size of the SQL type and need not match the text's length.
        b.bytes = std::move(text);
        b.ind = static_cast<SQLLEN>(b.bytes.size());
        return bind(ctype, sql_type, size, digits, b.bytes.data(), b.ind, &b.ind);
    }

    SQLRETURN operator()(const Null&) const {
        // NULL brings no type of its own, so it is declared as a one-character NVARCHAR. The
        // indicator alone makes it NULL; the data behind the pointer is not read.
        b.ind = SQL_NULL_DATA;
        return bind(SQL_C_WCHAR, SQL_WVARCHAR, 1, 0, empty_text(), 0, &b.ind);
    }
    SQLRETURN operator()(bool x) const {
        b.bit = x ? 1 : 0;
        return bind(SQL_C_BIT, SQL_BIT, 1, 0, &b.bit, 0, nullptr);
    }
    SQLRETURN operator()(std::int64_t x) const {
        b.i = x;
        // 19 is the number of decimal digits in the largest 64-bit value.
        return bind(SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &b.i, 0, nullptr);
    }
    SQLRETURN operator()(double x) const {
        b.d = x;
        return bind(SQL_C_DOUBLE, SQL_DOUBLE, 15, 0, &b.d, 0, nullptr);
    }
    SQLRETURN operator()(const std::string& x) const {
        b.wtext = utf8_to_utf16(x);
        // Length is counted in UTF-16 units and the indicator in bytes: 4000 letters give 8000
        // bytes and still go as SQL_WVARCHAR, 4001 go as SQL_WLONGVARCHAR. A character outside the
        // basic plane counts as two units.
        const std::size_t len = b.wtext.size();
        b.ind = static_cast<SQLLEN>(len * sizeof(char16_t));
        // An empty string has indicator 0, which keeps it apart from NULL. Its column size is
        // raised to 1, since a size of 0 is not a valid precision for these types.
        void* data = len ? static_cast<void*>(b.wtext.data()) : empty_text();
        return bind(SQL_C_WCHAR, len > kMaxNvarchar ? SQL_WLONGVARCHAR : SQL_WVARCHAR, std::max<std::size_t>(len, 1),
                    0, data, b.ind, &b.ind);
    }
    SQLRETURN operator()(const Bytes& x) const {
        b.bytes = x.data;
        // Here length and indicator are both in bytes: 8000 still goes as SQL_VARBINARY, 8001 as
        // SQL_LONGVARBINARY. An empty value is handled as for text.
        const std::size_t len = b.bytes.size();
        b.ind = static_cast<SQLLEN>(len);
        void* data = len ? static_cast<void*>(b.bytes.data()) : empty_text();
        return bind(SQL_C_BINARY, len > kMaxVarbinary ? SQL_LONGVARBINARY : SQL_VARBINARY,
                    std::max<std::size_t>(len, 1), 0, data, b.ind, &b.ind);
    }
    SQLRETURN operator()(const Decimal& x) const {
        // The digits travel as text and are converted to DECIMAL, so none are lost to the rounding
        // of a binary double. A precision below 1 is raised to 1.
        return bind_text(x.text, SQL_C_CHAR, SQL_DECIMAL, static_cast<SQLULEN>(std::max(x.precision, 1)),
                         static_cast<SQLSMALLINT>(x.scale));
    }
    SQLRETURN operator()(const Date& x) const {
        b.date = SQL_DATE_STRUCT{static_cast<SQLSMALLINT>(x.year), static_cast<SQLUSMALLINT>(x.month),
                                 static_cast<SQLUSMALLINT>(x.day)};
        return bind(SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &b.date, 0, nullptr);
    }
    SQLRETURN operator()(const Time& x) const {
        char txt[32];
        // ODBC's own time structure has no fraction, so text is used to keep the microseconds.
        // 9:05:07 and 42 microseconds become "09:05:07.000042", the 15 characters and 6 decimals
        // declared below.
        std::snprintf(txt, sizeof txt, "%02d:%02d:%02d.%06d", x.hour, x.minute, x.second, x.microsecond);
        return bind_text(txt, SQL_C_CHAR, SQL_TYPE_TIME, 15, 6);
    }
    SQLRETURN operator()(const Timestamp& x) const {
        // The fraction field counts nanoseconds, so 123456 microseconds become 123456000. The size
        // 27 below is the length of "yyyy-mm-dd hh:mm:ss" plus a point and 7 decimals.
        b.ts = SQL_TIMESTAMP_STRUCT{static_cast<SQLSMALLINT>(x.date.year),   static_cast<SQLUSMALLINT>(x.date.month),
                                    static_cast<SQLUSMALLINT>(x.date.day),   static_cast<SQLUSMALLINT>(x.time.hour),
                                    static_cast<SQLUSMALLINT>(x.time.minute), static_cast<SQLUSMALLINT>(x.time.second),
                                    static_cast<SQLUINTEGER>(x.time.microsecond) * 1000u};
        return bind(SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 27, 7, &b.ts, 0, nullptr);
    }
    SQLRETURN operator()(const TimestampOffset&) const {
        throw DbError(DbErrorKind::NotSupported, "parameter " + std::to_string(n) + " has a type the client cannot send");
    }
    SQLRETURN operator()(const Guid& x) const { return bind_text(x.text, SQL_C_CHAR, SQL_GUID, 36, 0); }

    static void* empty_text() {
        // Gives empty and NULL values an address that is not null. Sharing one buffer works
        // because parameters are bound as input only.
        static char16_t empty[1] = {u'\0'};
        return empty;
    }
};

// The driver's own time-out for a wait the watchdog bounds at `seconds`.
unsigned driver_seconds(unsigned seconds) {
    // A limit of 30 gives 31. A limit of 0 gives 1, where a plain 0 would tell ODBC to wait
    // without end.
    return seconds + 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

namespace {

// A connection handle, freed unless kept.
class DbcHandle {
public:
    explicit DbcHandle(const ClientTimeouts& timeouts);
    ~DbcHandle() { reset(); }
    DbcHandle(const DbcHandle&) = delete;
    DbcHandle& operator=(const DbcHandle&) = delete;
    SQLHDBC get() const { return h_; }
    void reset() {
        if (h_ != SQL_NULL_HDBC) SQLFreeHandle(SQL_HANDLE_DBC, h_);
        h_ = SQL_NULL_HDBC;
    }
    SQLHDBC keep() {
        const SQLHDBC h = h_;
        h_ = SQL_NULL_HDBC;
        return h;
    }

private:
    SQLHDBC h_ = SQL_NULL_HDBC;
};

DbcHandle::DbcHandle(const ClientTimeouts& timeouts) {
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_DBC, environment(), &h_)))
        throw DbError(DbErrorKind::Interface, "the ODBC driver manager could not make a connection handle");
    // The driver applies this to each read of the login, not to the login as a whole; the
    // watchdog bounds the whole. The driver's own limits lie a second beyond the watchdog's (it
    // counts in whole seconds of the clock, so it may fire up to a second early): they are the
    // net beneath it, never the first to end a wait.
    SQLSetConnectAttr(h_, SQL_ATTR_LOGIN_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(driver_seconds(timeouts.login_seconds))), 0);
    SQLSetConnectAttr(h_, SQL_ATTR_CONNECTION_TIMEOUT,
                      reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(driver_seconds(timeouts.query_seconds))), 0);
    // Statements run in a transaction that commit() ends, as callers of this client expect.
    SQLSetConnectAttr(h_, SQL_ATTR_AUTOCOMMIT, reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
}

// The login's connection string, as UTF-16 for the wide entry point (which carries non-Latin-1
// credentials intact; the caller wipes it), for the server at `addr`, `port` (0 for none given).
std::u16string login_text(const ConnectParams& params, ServerAddress& addr, int& port) {
    std::string cs;
    std::u16string wcs;
    try {
        addr = parse_host(params.host);
        cs = connection_string(params, driver_section(addr, params.tls));
        wcs = utf8_to_utf16(cs);
        port = addr.port.empty() ? 0 : std::stoi(addr.port);
    } catch (...) {
        wipe(cs);
        wipe(wcs);
        throw;
    }
    wipe(cs);
    return wcs;
}

}  // namespace

Connection::Connection(const ConnectParams& params, const ClientTimeouts& timeouts, StopCheck interrupted)
    : server_(params.host), timeouts_(timeouts), interrupted_(std::move(interrupted)) {
    DbcHandle dbc(timeouts);
    ServerAddress addr;
    int port = 0;
    std::u16string wcs = login_text(params, addr, port);
    // The login's time limit covers asking the server why it failed, too.
    const auto login_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeouts.login_seconds);
    SQLRETURN rc = SQL_ERROR;
    Watch watch(std::chrono::seconds(timeouts.login_seconds));
    WaitOutcome outcome = WaitOutcome::Done;
    try {
        outcome = sockets_.begin(port, watch, interrupted_);
        if (outcome == WaitOutcome::Done)
            outcome = run_bounded(
                [&] {
                    SQLSMALLINT outlen = 0;
                    rc = SQLDriverConnectW(dbc.get(), nullptr, wide(wcs), static_cast<SQLSMALLINT>(wcs.size()),
                                           nullptr, 0, &outlen, SQL_DRIVER_NOPROMPT);
                },
                watch, interrupted_, sockets_);
    } catch (...) {
        wipe(wcs);
        throw;
    }
    wipe(wcs);
    sockets_.settle();
    if (outcome != WaitOutcome::Done) {
        if (SQL_SUCCEEDED(rc)) SQLDisconnect(dbc.get());
        dbc.reset();
        if (outcome == WaitOutcome::Stopped) throw platform::Stopped();
        throw DbError(DbErrorKind::Operational,
                      "SQL Server at " + server_ + " did not complete the login within " +
                          std::to_string(timeouts_.login_seconds) + " s (QUORVEL_DB_LOGIN_TIMEOUT)",
                      "login timed out", 0, "HYT00");
    }
    if (!SQL_SUCCEEDED(rc)) {
        const auto recs = diagnostics(SQL_HANDLE_DBC, dbc.get());
        dbc.reset();
        if (encryption_may_explain(recs)) {
            const std::string why = explain_tls_failure(addr, params.tls, login_deadline);
            if (!why.empty())
                throw DbError(DbErrorKind::Operational, "cannot connect to SQL Server at " + server_ + ": " + why,
                              why, 0, "08001");
        }
        raise_diag(recs, true, server_, timeouts_);
    }
    dbc_ = dbc.keep();
}

void Connection::bounded(const std::function<void(Watch&)>& calls, unsigned seconds) {
    Watch watch{std::chrono::seconds(seconds)};
    const WaitOutcome outcome = run_bounded([&] { calls(watch); }, watch, interrupted_, sockets_);
    if (outcome == WaitOutcome::Stopped) throw platform::Stopped();
    if (outcome == WaitOutcome::TimedOut)
        throw DbError(DbErrorKind::Operational,
                      "SQL Server at " + server_ + " did not answer within " + std::to_string(seconds) +
                          " s (QUORVEL_DB_TIMEOUT)",
                      "timed out", 0, "HYT00");
}

void Connection::bounded_quietly(const std::function<void()>& calls) noexcept {
    try {
        // Clean-up is bounded by the login limit instead of the query limit. The empty interrupt
        // check below means that an interrupt does not cut it short, and the outcome is ignored.
        Watch watch{std::chrono::seconds(timeouts_.login_seconds)};
        run_bounded(calls, watch, {}, sockets_);
    } catch (...) {
        // No thread to watch with: the driver's own time-outs bound the wait.
        try {
            calls();
        } catch (...) {
        }
    }
}

Connection::~Connection() {
    close();
}

bool Connection::is_open() const {
    // Waits while another thread has a call running on this connection.
    std::lock_guard lock(mu_);
    return dbc_ != SQL_NULL_HDBC;
}

void Connection::end_transaction(SQLSMALLINT how, const char* what) {
    std::lock_guard lock(mu_);
    if (dbc_ == SQL_NULL_HDBC)
        throw DbError(DbErrorKind::Interface, std::string("cannot ") + what + ": the connection is closed");
    try {
        bounded(
            [&](Watch&) {
                if (!SQL_SUCCEEDED(SQLEndTran(SQL_HANDLE_DBC, dbc_, how)))
                    raise_diag(failure_diagnostics(SQL_HANDLE_DBC, dbc_, dbc_), false, server_, timeouts_);
            },
            timeouts_.query_seconds);
    } catch (const DbError& e) {
        // The server may have committed before the answer was lost: nobody here can tell.
        if (how != SQL_COMMIT || e.kind != DbErrorKind::Operational) throw;
        // Kind, number and state are kept, so code that sorts errors by them sees the same error
        // with a fuller text. A failed rollback, or a commit refused for another reason such as a
        // constraint, has already been rethrown unchanged.
        throw DbError(e.kind,
                      std::string("the outcome of COMMIT is unknown: ") + e.what() +
                          "; the transaction may or may not have been committed: look for its changes in "
                          "the database (a stored model: get_model_by_ID) before repeating it",
                      e.server_message, e.number, e.sqlstate);
    }
}

void Connection::commit() {
    end_transaction(SQL_COMMIT, "commit");
}

void Connection::rollback() {
    end_transaction(SQL_ROLLBACK, "roll back");
}

void Connection::close() noexcept {
    std::lock_guard lock(mu_);
    close_locked();
}

void Connection::close_locked() noexcept {
    // Statement handles belong to the connection handle and must go before it. Statement::close()
    // cannot be used here: it would lock mu_ a second time and erase from the vector this loop
    // walks.
    for (Statement* s : statements_) s->free_locked();
    statements_.clear();
    if (dbc_ == SQL_NULL_HDBC) return;
    bounded_quietly([this] {
        if (!SQL_SUCCEEDED(SQLDisconnect(dbc_))) {
            // An open transaction blocks the disconnect; what was not committed is discarded.
            SQLEndTran(SQL_HANDLE_DBC, dbc_, SQL_ROLLBACK);
            SQLDisconnect(dbc_);
        }
    });
    SQLFreeHandle(SQL_HANDLE_DBC, dbc_);
    dbc_ = SQL_NULL_HDBC;
}

// ---------------------------------------------------------------------------------------------

Statement::Statement(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {
    std::lock_guard lock(conn_->mu_);
    if (conn_->dbc_ == SQL_NULL_HDBC)
        throw DbError(DbErrorKind::Interface, "cannot open a cursor: the connection is closed");
    if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_STMT, conn_->dbc_, &stmt_))) {
        stmt_ = SQL_NULL_HSTMT;
        // There is no statement handle to ask after a failed allocation, so the connection's
        // records tell why.
        raise_diag(diagnostics(SQL_HANDLE_DBC, conn_->dbc_), false, conn_->server_, conn_->timeouts_);
    }
    // Registered once the handle exists, so that closing the connection can free it. The pointer
    // is raw, so close() must take it out before this object is gone.
    conn_->statements_.push_back(this);
    SQLSetStmtAttr(stmt_, SQL_ATTR_QUERY_TIMEOUT,
                   reinterpret_cast<SQLPOINTER>(static_cast<SQLULEN>(driver_seconds(conn_->timeouts_.query_seconds))),
                   0);
    // The text goes to the server as written: no rewriting of {fn ...} or {d ...} escapes.
    SQLSetStmtAttr(stmt_, SQL_ATTR_NOSCAN, reinterpret_cast<SQLPOINTER>(SQL_NOSCAN_ON), 0);
}

Statement::~Statement() {
    close();
}

bool Statement::is_open() const {
    std::lock_guard lock(conn_->mu_);
    return stmt_ != SQL_NULL_HSTMT;
}

void Statement::close() noexcept {
    std::lock_guard lock(conn_->mu_);
    // Also the way out when the connection was closed first: close_locked() has by then freed the
    // handle and emptied the list.
    if (stmt_ == SQL_NULL_HSTMT) return;
    free_locked();
    auto& v = conn_->statements_;
    v.erase(std::remove(v.begin(), v.end(), this), v.end());
}

// Needs mu_ held and the connection handle still allocated. It does not touch the connection's
// list, which is left to the caller.
void Statement::free_locked() noexcept {
    // Freeing a statement with results still coming asks the server to stop and waits for it.
    if (stmt_ != SQL_NULL_HSTMT) conn_->bounded_quietly([this] { SQLFreeHandle(SQL_HANDLE_STMT, stmt_); });
    stmt_ = SQL_NULL_HSTMT;
    columns_.clear();
    rows_pending_ = false;
}

// Must directly follow the failed call, since another call on stmt_ would replace the records it
// reads.
void Statement::fail() {
    raise_diag(failure_diagnostics(SQL_HANDLE_STMT, stmt_, conn_->dbc_), false, conn_->server_, conn_->timeouts_);
}

void Statement::execute(const std::string& sql, const std::vector<Value>& params) {
    std::lock_guard lock(conn_->mu_);
    if (stmt_ == SQL_NULL_HSTMT)
        throw DbError(DbErrorKind::Interface, "cannot execute: the cursor or its connection is closed");
    // Closing a result still coming asks the server to stop and waits for it.
    conn_->bounded([this](Watch&) { SQLFreeStmt(stmt_, SQL_CLOSE); }, conn_->timeouts_.query_seconds);
    // The old bindings point into the buffers of the previous execute, which no longer exist.
    SQLFreeStmt(stmt_, SQL_RESET_PARAMS);
    // Cleared before binding, so that a failure from here on does not leave the previous
    // statement's columns, rows or count on show.
    columns_.clear();
    rows_pending_ = false;
    row_count_ = -1;

    // Sized once and never grown, because growing would move the buffers whose addresses the
    // driver holds. Value k belongs to marker k + 1.
    std::vector<ParamBinder::Buffer> bufs(params.size());
    for (std::size_t k = 0; k < params.size(); ++k)
        if (!SQL_SUCCEEDED(std::visit(ParamBinder{stmt_, static_cast<SQLUSMALLINT>(k + 1), bufs[k]}, params[k]))) fail();

    std::u16string wsql = utf8_to_utf16(sql);
    conn_->bounded(
        [&](Watch& watch) {
            SQLRETURN rc = SQLExecDirectW(stmt_, wide(wsql), static_cast<SQLINTEGER>(wsql.size()));
            // SQL_NO_DATA is no failure here: ODBC 3 returns it for an UPDATE or DELETE that
            // touched no row.
            if (rc != SQL_NO_DATA && !SQL_SUCCEEDED(rc)) fail();
            // Skip the counts of statements before the first one that returns rows.
            for (;;) {
                // Each result of a batch renews the time limit, so query_seconds bounds every step
                // and not the batch as a whole.
                watch.progress();
                // For an INSERT of 3 rows followed by a SELECT, the first pass finds no columns
                // and stores 3. SQLMoreResults then moves on to the SELECT, whose columns end the
                // loop, and row_count_ remains 3.
                SQLSMALLINT ncols = 0;
                if (!SQL_SUCCEEDED(SQLNumResultCols(stmt_, &ncols))) fail();
                if (ncols > 0) {
                    describe();
                    rows_pending_ = true;
                    return;
                }
                SQLLEN count = -1;
                if (rc != SQL_NO_DATA && SQL_SUCCEEDED(SQLRowCount(stmt_, &count)))
                    row_count_ = static_cast<long>(count);
                // An error in a later statement of the batch can first show up here, so the result
                // is checked as strictly as that of the execute call.
                rc = SQLMoreResults(stmt_);
                if (rc == SQL_NO_DATA) return;
                if (!SQL_SUCCEEDED(rc)) fail();
            }
        },
        conn_->timeouts_.query_seconds);
}

void Statement::describe() {
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(stmt_, &ncols);
    columns_.clear();
    for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(ncols); ++c) {
        std::u16string name(256, u'\0');
        SQLSMALLINT namelen = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        if (!SQL_SUCCEEDED(SQLDescribeColW(stmt_, c, wide(name), static_cast<SQLSMALLINT>(name.size()),
                                           &namelen, &type, &size, &digits, &nullable)))
            fail();
        // The driver reports the full length even when it cut the name: 300 is reduced to 255, the
        // most that 256 units hold beside the terminator.
        name.resize(std::min<std::size_t>(static_cast<std::size_t>(std::max<SQLSMALLINT>(namelen, 0)),
                                          name.size() - 1));
        // A column whose nullability the driver does not know counts as nullable.
        columns_.push_back(ColumnInfo{utf16_to_utf8(name), type, size, digits, nullable != SQL_NO_NULLS});
    }
}

std::vector<Row> Statement::fetch(std::size_t max_rows) {
    std::lock_guard lock(conn_->mu_);
    if (stmt_ == SQL_NULL_HSTMT)
        throw DbError(DbErrorKind::Interface, "cannot fetch: the cursor or its connection is closed");
    std::vector<Row> rows;
    // A statement without a result set, or one already read to its end, gives an empty list and no
    // error.
    if (!rows_pending_) return rows;
    const std::function<void()> fail_here = [this] { fail(); };
    conn_->bounded(
        [&](Watch& watch) {
            // With 3 rows left and max_rows 10, the fourth SQLFetch finds the end and clears
            // rows_pending_. With max_rows 3 the loop stops before the end is seen, so the next
            // call fetches once more and returns nothing.
            while (rows_pending_ && (max_rows == 0 || rows.size() < max_rows)) {
                const SQLRETURN rc = SQLFetch(stmt_);
                if (rc == SQL_NO_DATA) {
                    rows_pending_ = false;
                    break;
                }
                // The rows gathered by this call are dropped with the exception, and the cursor
                // has already moved past them.
                if (!SQL_SUCCEEDED(rc)) fail();
                Row row;
                row.reserve(columns_.size());
                for (std::size_t c = 0; c < columns_.size(); ++c)
                    row.push_back(read_column(stmt_, static_cast<SQLUSMALLINT>(c + 1), columns_[c].sql_type, fail_here));
                rows.push_back(std::move(row));
                watch.progress();  // a long result set is bounded per stretch without a row
            }
        },
        conn_->timeouts_.query_seconds);
    return rows;
}

}  // namespace quorvel::store
