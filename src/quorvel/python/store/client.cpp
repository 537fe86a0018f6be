#include "quorvel/python/store/client.hpp"

#include <pybind11/stl.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/store/dbapi_errors.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/python/store/values.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/odbc.hpp"
#include "quorvel/store/placeholders.hpp"
#include "quorvel/store/value.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

using python::utf8_of;

namespace {

// ---- connection and cursor --------------------------------------------------------------------

struct PyConnection {
    std::shared_ptr<Connection> core;
    std::string host, user, database;  // for the repr; the password is not kept here
};

struct PyCursor {
    std::shared_ptr<Connection> conn;
    std::unique_ptr<Statement> stmt;
    bool executed = false;

    Statement& open_statement() {
        if (!stmt) raise_db(DbErrorKind::Interface, "the cursor is closed");
        return *stmt;
    }
};

py::list rows_to_python(std::vector<Row>&& rows) {
    const PyTypes t = PyTypes::load();
    py::list out(rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        py::tuple row(rows[r].size());
        for (std::size_t c = 0; c < rows[r].size(); ++c) row[c] = to_python(rows[r][c], t);
        out[r] = std::move(row);
        rows[r].clear();
        rows[r].shrink_to_fit();
    }
    return out;
}

std::vector<Row> fetch_rows(PyCursor& c, std::size_t max_rows, const char* what) {
    Statement& s = c.open_statement();
    if (!c.executed) raise_db(DbErrorKind::Programming, std::string(what) + "(): no statement has been executed");
    if (s.columns().empty())
        raise_db(DbErrorKind::Programming, std::string(what) + "(): the statement returned no result set");
    py::gil_scoped_release nogil;
    return s.fetch(max_rows);
}

void cursor_execute(PyCursor& c, py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("execute", {"sql", "params"}, 1, args, kwargs);
    if (!PyUnicode_Check(a[0].ptr()))
        throw py::type_error("execute() needs the statement as a str, not " +
                             py::str(py::type::handle_of(a[0]).attr("__name__")).cast<std::string>());
    Statement& s = c.open_statement();
    std::string sql;
    std::vector<Value> values;
    if (!a[1] || a[1].is_none()) {
        sql = utf8_of(a[0]);  // without values the text runs as written
    } else {
        MarkedStatement marked = mark_placeholders(utf8_of(a[0]));
        values = bind_values(marked, a[1], PyTypes::load());
        sql = std::move(marked.sql);
    }
    c.executed = false;
    {
        py::gil_scoped_release nogil;
        s.execute(sql, values);
    }
    c.executed = true;
}

std::string repr_of(const PyConnection& c) {
    return "<quorvel.Connection to " + c.host + ", database '" + c.database + "', user '" + c.user + "', " +
           (c.core->is_open() ? "open" : "closed") + ">";
}

std::string text_setting(py::handle v, const char* name, bool none_is_empty) {
    if (none_is_empty && v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("the SQL Server ") + name + " must be a str, not " +
                             py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
    return utf8_of(v);
}

// As text_setting, but a password without a UTF-8 form is not shown: Python's own encoding
// error would carry the whole text in its args and repr.
std::string password_setting(py::handle v) {
    if (v.is_none() || !PyUnicode_Check(v.ptr())) return text_setting(v, "password", true);
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        raise_db(DbErrorKind::Interface,
                 "the SQL Server password cannot be encoded as UTF-8 (it holds a lone surrogate), so it "
                 "cannot be sent; the password is not shown");
    }
    return std::string(data, static_cast<std::size_t>(size));
}

// Once per process: the setting is meant for a test bench, and a forgotten one should show.
void warn_unchecked_certificate() {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    if (PyErr_WarnEx(PyExc_UserWarning,
                     "QUORVEL_DB_TRUST_SERVER_CERTIFICATE=yes: the SQL Server's certificate is not checked, so "
                     "anyone between this process and the server can read the password and the models",
                     1) != 0) {
        warned = false;
        throw py::error_already_set();
    }
}

}  // namespace

py::object connect(py::handle host, py::handle user, py::handle password, py::handle database,
                   py::handle charset) {
    if (!charset.is_none()) {
        std::string cs = text_setting(charset, "charset", true);
        for (char& ch : cs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (cs != "utf8" && cs != "utf-8")
            raise_db(DbErrorKind::NotSupported, "the client only speaks UTF-8, not the charset '" + cs + "'");
    }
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
    auto conn = std::make_unique<PyConnection>();
    conn->host = p.host;
    conn->user = p.user;
    conn->database = p.database;
    try {
        py::gil_scoped_release nogil;
        conn->core = std::make_shared<Connection>(p, timeouts, python::store_interrupt_check());
    } catch (...) {
        wipe(p.password);
        throw;
    }
    wipe(p.password);
    return py::cast(std::move(conn));
}

void register_client(py::module_& m) {
    register_db_errors(m);

    py::class_<PyCursor>(m, "Cursor", "A cursor of a connection to SQL Server.")
        .def("execute", &cursor_execute,
             "execute(sql, params=None)\n\nRuns sql. With params (a sequence for %s/%d, a mapping for "
             "%(name)s; %% is a percent sign) the values are bound by the server, never spliced into the "
             "text; without params the text runs as written.")
        .def(
            "fetchall", [](PyCursor& c) { return rows_to_python(fetch_rows(c, 0, "fetchall")); },
            "fetchall()\n\nEvery remaining row of the current result set, as a list of tuples.")
        .def(
            "fetchone",
            [](PyCursor& c) -> py::object {
                py::list rows = rows_to_python(fetch_rows(c, 1, "fetchone"));
                return rows.empty() ? py::object(py::none()) : py::object(rows[0]);
            },
            "fetchone()\n\nThe next row as a tuple, or None after the last one.")
        .def_property_readonly(
            "rowcount",
            [](PyCursor& c) { return c.stmt ? c.stmt->row_count() : -1L; },
            "Rows changed by the last statement without a result set; -1 when unknown.")
        .def_property_readonly(
            "description",
            [](PyCursor& c) -> py::object {
                if (!c.stmt || c.stmt->columns().empty()) return py::none();
                py::list out;
                for (const ColumnInfo& col : c.stmt->columns())
                    out.append(py::make_tuple(col.name, col.sql_type, py::none(), col.size, col.size, col.digits,
                                              col.nullable));
                return py::object(out);
            },
            "One (name, type_code, display_size, internal_size, precision, scale, null_ok) per column.")
        .def(
            "close", [](PyCursor& c) { c.stmt.reset(); }, "close()\n\nReleases the cursor.");

    py::class_<PyConnection>(m, "Connection", "A connection to SQL Server.")
        .def(
            "cursor",
            [](PyConnection& c) {
                auto cur = std::make_unique<PyCursor>();
                cur->conn = c.core;
                cur->stmt = std::make_unique<Statement>(c.core);
                return cur;
            },
            "cursor()\n\nA new cursor on this connection.")
        .def(
            "commit",
            [](PyConnection& c) {
                py::gil_scoped_release nogil;
                c.core->commit();
            },
            "commit()\n\nCommits the current transaction.")
        .def(
            "rollback",
            [](PyConnection& c) {
                py::gil_scoped_release nogil;
                c.core->rollback();
            },
            "rollback()\n\nRolls the current transaction back.")
        .def(
            "close",
            [](PyConnection& c) {
                py::gil_scoped_release nogil;
                c.core->close();
            },
            "close()\n\nCloses the connection and its cursors; what was not committed is discarded.")
        .def_property_readonly(
            "closed", [](PyConnection& c) { return !c.core->is_open(); }, "Whether the connection is closed.")
        .def("__repr__", &repr_of);
}

}  // namespace quorvel::python::store
