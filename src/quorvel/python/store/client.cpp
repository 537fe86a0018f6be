/*
 * Carries out the work behind Python's Connection and Cursor. connect turns the Python settings
 * into parameters and opens the shared core connection; cursor() then gives each cursor a
 * Statement of its own on that core. A cursor goes from execute, which binds the values and runs
 * the text, to a fetch, which checks the cursor's state, reads rows and converts them. Calls that
 * wait for the server run without the GIL, so everything that touches Python objects is done
 * before or after them.
 */
#include "quorvel/python/store/client.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/store/dbapi_errors.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/python/store/values.hpp"
#include "quorvel/store/placeholders.hpp"
#include "quorvel/store/value.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

py::list rows_to_python(std::vector<Row>&& rows) {
    // The Python types are loaded once for the whole result, not for each cell.
    const PyTypes t = PyTypes::load();
    py::list out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        py::tuple row(rows[r].size());
        for (std::size_t c = 0; c < rows[r].size(); ++c) row[c] = to_python(rows[r][c], t);
        out[r] = std::move(row);
        // Each source row is freed as soon as its tuple exists, so a large result is not held
        // twice in full.
        rows[r].clear();
        rows[r].shrink_to_fit();
    }
    return out;
}

std::vector<Row> fetch_rows(CursorObject& c, std::size_t max_rows, const char* what) {
    // The order matters: stmt is null on a closed cursor and must be tested before columns() is
    // called on it. An UPDATE passes the first two tests and stops at the third. All three raise
    // Python errors, so they come before the GIL is released.
    if (!c.stmt) raise_db(DbErrorKind::Interface, "the cursor is closed");
    if (!c.executed) raise_db(DbErrorKind::Programming, std::string(what) + "(): no statement has been executed");
    if (c.stmt->columns().empty())
        raise_db(DbErrorKind::Programming, std::string(what) + "(): the statement returned no result set");
    py::gil_scoped_release nogil;
    return c.stmt->fetch(max_rows);
}

// connect passes none_is_empty as false for the host only: a host of None is a TypeError, while a
// user or database of None becomes an empty text.
std::string text_setting(py::handle v, const char* name, bool none_is_empty) {
    if (none_is_empty && v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("the SQL Server ") + name + " must be a str, not " +
                             python::type_name(v));
    return utf8_of(v);
}

// As text_setting, but a password without a UTF-8 form is not shown: Python's own encoding
// error would carry the whole text in its args and repr.
std::string password_setting(py::handle v) {
    // These two cases are safe to share with text_setting, whose error names the type of the value
    // and not its content.
    if (v.is_none() || !PyUnicode_Check(v.ptr())) return text_setting(v, "password", true);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        raise_db(DbErrorKind::Interface,
                 "the SQL Server password cannot be encoded as UTF-8 (it holds a lone surrogate), so it "
                 "cannot be sent; the password is not shown");
    }
    // The size is passed along, so a NUL character inside the password does not cut it short.
    return std::string(data, static_cast<std::size_t>(size));
}

// Once per process: the setting is meant for a test bench, and a forgotten one should show.
void warn_unchecked_certificate() {
    static std::atomic<bool> warned{false};
    // exchange returns the old value, so among several callers just the first sees false and goes
    // on to warn.
    if (warned.exchange(true)) return;
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "QUORVEL_DB_TRUST_SERVER_CERTIFICATE=yes: the SQL Server's certificate is not checked, so "
                     "anyone between this process and the server can read the password and the models",
                     1) != 0) {
        // When a warnings filter turns the warning into an exception, the flag is taken back, so
        // the next attempt raises again instead of connecting in silence.
        warned = false;
        throw py::error_already_set();
    }
}

}  // namespace

std::unique_ptr<ConnectionObject> connect(py::handle host, py::handle user, py::handle password,
                                          py::handle database) {
    ConnectParams p;
    p.host = text_setting(host, "host", false);
    p.user = text_setting(user, "user", true);
    p.password = password_setting(password);
    p.database = text_setting(database, "database", true);
    p.driver = find_tds_driver();
    p.tds_version = read_tds_version();
    p.tls = read_tls_settings();
    if (p.tls.trust_server_certificate) warn_unchecked_certificate();
    const ClientTimeouts timeouts = read_timeouts();
    auto conn = std::make_unique<ConnectionObject>();
    // These copies serve repr(); the password is not among them.
    conn->host = p.host;
    conn->user = p.user;
    conn->database = p.database;
    try {
        py::gil_scoped_release nogil;
        conn->core = std::make_shared<Connection>(p, timeouts, python::interrupt_check());
    } catch (...) {
        // By now unwinding has taken the GIL back. The password is wiped here as on the success
        // path below, and the error goes on unchanged.
        wipe(p.password);
        throw;
    }
    wipe(p.password);
    return conn;
}

void CursorObject::execute(py::handle sql, py::handle params) {
    if (!PyUnicode_Check(sql.ptr()))
        throw py::type_error("execute() needs the statement as a str, not " +
                             python::type_name(sql));
    if (!stmt) raise_db(DbErrorKind::Interface, "the cursor is closed");
    std::string text;
    std::vector<Value> values;
    // An empty tuple is not None, so it takes the other branch, where placeholders are marked and
    // %% stands for one percent sign.
    if (!params || params.is_none()) {
        text = utf8_of(sql);  // without values the text runs as written
    } else {
        MarkedStatement marked = mark_placeholders(utf8_of(sql));
        values = bind_values(marked, params, PyTypes::load());
        text = std::move(marked.sql);
    }
    // Cleared before the run, so after a failed statement a fetch is refused. An error in the
    // arguments is raised above this line and leaves the flag as it was.
    executed = false;
    {
        py::gil_scoped_release nogil;
        stmt->execute(text, values);
    }
    executed = true;
}

// A limit of 0 asks for all the remaining rows.
py::list CursorObject::fetchall() { return rows_to_python(fetch_rows(*this, 0, "fetchall")); }

// At the end of the rows the list is empty and None is returned, but a statement without a result
// set raises in fetch_rows.
py::object CursorObject::fetchone() {
    py::list rows = rows_to_python(fetch_rows(*this, 1, "fetchone"));
    return rows.empty() ? py::object(py::none()) : py::object(rows[0]);
}

py::object CursorObject::description() const {
    // A closed cursor gives None here, where a fetch would raise.
    if (!stmt || stmt->columns().empty()) return py::none();
    py::list out;
    // size fills both internal_size and precision, and digits fills scale; display_size is left
    // None.
    for (const ColumnInfo& col : stmt->columns())
        out.append(py::make_tuple(col.name, col.sql_type, py::none(), col.size, col.size, col.digits, col.nullable));
    return out;
}

std::unique_ptr<CursorObject> ConnectionObject::cursor() const {
    auto cur = std::make_unique<CursorObject>();
    // Cursors made here work on the same core that commit(), rollback() and close() act on, so
    // they share one transaction.
    cur->conn = core;
    cur->stmt = std::make_unique<Statement>(core);
    return cur;
}

void ConnectionObject::commit() {
    py::gil_scoped_release nogil;
    core->commit();
}

void ConnectionObject::rollback() {
    py::gil_scoped_release nogil;
    core->rollback();
}

void ConnectionObject::close() {
    py::gil_scoped_release nogil;
    core->close();
}

std::string ConnectionObject::repr() const {
    return "<quorvel.Connection to " + host + ", database '" + database + "', user '" + user + "', " +
           (core->is_open() ? "open" : "closed") + ">";
}

}  // namespace quorvel::python::store
