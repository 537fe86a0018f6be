/*
 * Exposes the SQL Server client to Python through pybind11: connect opens a Connection, its
 * cursors run statements and fetch rows, and C++ failures become Python exceptions. On the way in,
 * parameters are turned into plain C++ Values before the GIL is released for the server call; on
 * the way out, rows are fetched without the GIL and converted once it is held again. Errors travel
 * as DbError until the translator installed by register_client picks the Python type for their
 * kind, so registration has to come first.
 */
#include "quorvel/store/client_py.hpp"

#include <pybind11/stl.h>

#include <memory>
#include <string>
#include <vector>

#include "quorvel/platform/python/args.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/interrupt_py.hpp"
#include "quorvel/store/odbc.hpp"
#include "quorvel/store/placeholders.hpp"
#include "quorvel/store/value.hpp"

namespace quorvel::store {

namespace {

// ---- error family ---------------------------------------------------------------------------

struct ErrorTypes {
    // Plain handles that own nothing; they stay valid because new_error never gives up the
    // reference it creates.
    py::handle error, interface, database, data, operational, integrity, internal, programming,
        not_supported;
};

// One table for the process: register_client fills it and type_of reads it, so its handles are
// null until registration has run.
ErrorTypes& error_types() {
    static ErrorTypes t;
    return t;
}

// Creates quorvel.<name> as a subclass of base and publishes it in the module. The module gets a
// reference of its own, so deleting the attribute from Python does not invalidate the returned
// handle.
py::handle new_error(py::module_& m, const char* name, py::handle base, const char* doc) {
    const std::string qualified = std::string("quorvel.") + name;
    PyObject* t = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!t) throw py::error_already_set();
    py::handle h(t);  // kept for the life of the process
    m.add_object(name, py::reinterpret_borrow<py::object>(h));
    return h;
}

// The return after the switch gives a value outside the listed kinds the general DatabaseError.
py::handle type_of(DbErrorKind k) {
    const ErrorTypes& t = error_types();
    switch (k) {
        case DbErrorKind::Interface: return t.interface;
        case DbErrorKind::Database: return t.database;
        case DbErrorKind::Data: return t.data;
        case DbErrorKind::Operational: return t.operational;
        case DbErrorKind::Integrity: return t.integrity;
        case DbErrorKind::Internal: return t.internal;
        case DbErrorKind::Programming: return t.programming;
        case DbErrorKind::NotSupported: return t.not_supported;
    }
    return t.database;
}

// Sets the pending Python error and must run with the GIL held. The instance is built first, so
// that the details can be attached to it; they hide the None defaults that register_client puts on
// the base class. A number of 0 and an empty sqlstate stand for "not given" and become None.
void set_python_error(const DbError& e) {
    py::handle type = type_of(e.kind);
    py::object inst = py::reinterpret_borrow<py::object>(type)(py::str(e.what()));
    inst.attr("number") = e.number != 0 ? py::object(py::int_(e.number)) : py::object(py::none());
    inst.attr("message") = py::str(e.server_message);
    inst.attr("sqlstate") = e.sqlstate.empty() ? py::object(py::none()) : py::object(py::str(e.sqlstate));
    PyErr_SetObject(type.ptr(), inst.ptr());
}

// Being noreturn, it can end a function that returns a value, as it does in to_value.
[[noreturn]] void raise_db(DbErrorKind kind, const std::string& what) {
    throw DbError(kind, what);
}

// ---- values ---------------------------------------------------------------------------------

struct PyTypes {
    // Strong references, loaded anew for one conversion run and held in locals or temporaries, so
    // they are dropped while the GIL is held and the interpreter is alive. A static copy would be
    // destroyed at process exit, possibly after the interpreter.
    py::object decimal, date, time, datetime, timezone, timedelta, uuid;
    static PyTypes load() {
        PyTypes t;
        py::module_ dt = py::module_::import("datetime");
        t.decimal = py::module_::import("decimal").attr("Decimal");
        t.date = dt.attr("date");
        t.time = dt.attr("time");
        t.datetime = dt.attr("datetime");
        t.timezone = dt.attr("timezone");
        t.timedelta = dt.attr("timedelta");
        t.uuid = py::module_::import("uuid").attr("UUID");
        return t;
    }
};

// Needs the GIL. Decimals and GUIDs are built from their text, not through a float, so a decimal
// text of 1.50 arrives as Decimal('1.50') with its scale intact.
py::object to_python(const Value& v, const PyTypes& t) {
    struct Visitor {
        const PyTypes& t;
        py::object operator()(const Null&) const { return py::none(); }
        py::object operator()(bool b) const { return py::bool_(b); }
        py::object operator()(std::int64_t i) const { return py::int_(i); }
        py::object operator()(double d) const { return py::float_(d); }
        py::object operator()(const std::string& s) const {
            // With "replace", malformed bytes turn into U+FFFD and do not make the whole fetch
            // fail.
            PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        }
        py::object operator()(const Bytes& b) const { return py::bytes(b.data); }
        py::object operator()(const Decimal& d) const { return t.decimal(d.text); }
        py::object operator()(const Date& d) const { return t.date(d.year, d.month, d.day); }
        py::object operator()(const Time& x) const { return t.time(x.hour, x.minute, x.second, x.microsecond); }
        py::object operator()(const Timestamp& x) const {
            return t.datetime(x.date.year, x.date.month, x.date.day, x.time.hour, x.time.minute, x.time.second,
                              x.time.microsecond);
        }
        py::object operator()(const TimestampOffset& x) const {
            // The fields are already local time, so the offset is only attached, not applied: -330
            // minutes gives the same clock time with UTC-05:30.
            py::object tz = t.timezone(t.timedelta(py::arg("minutes") = x.offset_minutes));
            return t.datetime(x.local.date.year, x.local.date.month, x.local.date.day, x.local.time.hour,
                              x.local.time.minute, x.local.time.second, x.local.time.microsecond,
                              py::arg("tzinfo") = tz);
        }
        py::object operator()(const Guid& g) const { return t.uuid(g.text); }
    };
    return std::visit(Visitor{t}, v);
}

// Copies, because the buffer belongs to the str object. Taking the size along keeps embedded NUL
// characters; a lone surrogate cannot be encoded and raises Python's own error.
std::string utf8_of(py::handle s) {
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<std::size_t>(n));
}

// Derives the DECIMAL(precision, scale) that holds the value exactly from its digit count and
// exponent. -12.345 has 5 digits and exponent -3, giving scale 3 and precision 5. 0.001 has 1
// digit and exponent -3: the integer part counts as one digit at least, so precision is 4. 1E+5
// has 1 digit and exponent 5, giving precision 6 and scale 0.
Decimal decimal_param(py::handle d, std::size_t position) {
    // Must come before as_tuple is read: for NaN and infinity the exponent is a letter, and the
    // cast to int would fail.
    if (!d.attr("is_finite")().cast<bool>())
        raise_db(DbErrorKind::Data, "parameter " + std::to_string(position) + " is a Decimal that is not finite");
    py::tuple parts = d.attr("as_tuple")();
    const auto ndigits = static_cast<int>(py::len(parts[1]));
    const int exponent = parts[2].cast<int>();
    const int scale = exponent < 0 ? -exponent : 0;
    const int int_digits = std::max(ndigits + exponent, 1);
    Decimal out;
    // The "f" format writes all digits out, where str() may use an exponent: 1E+5 becomes 100000,
    // matching the precision computed above.
    out.text = py::str(py::str("{:f}").attr("format")(d)).cast<std::string>();
    out.precision = std::max(int_digits + scale, 1);
    out.scale = scale;
    // 38 digits is SQL Server's limit for DECIMAL. Trailing zeros from the exponent count too, so
    // 1E+38 needs 39 digits and is refused.
    if (out.precision > 38)
        raise_db(DbErrorKind::Data, "parameter " + std::to_string(position) + " has more than 38 digits");
    return out;
}

// Maps one Python value to the Value that is bound; position counts from 1 and serves only the
// error messages. The order of the tests matters where Python types inherit: bool is a subclass of
// int, and datetime one of date, so the narrower type is tested first.
Value to_value(py::handle o, std::size_t position, const PyTypes& t) {
    if (o.is_none()) return Null{};
    if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
    // Besides int this takes whatever offers __index__, such as numpy.int64. A float subclass is
    // kept out even if it has __index__, so that its fraction is not lost.
    if (PyLong_Check(o.ptr()) || (!PyFloat_Check(o.ptr()) && PyIndex_Check(o.ptr()))) {
        py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(o.ptr()));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        // An integer out of range sets overflow and raises no Python error. 2**63 is one above the
        // largest 64-bit value, so it goes on as a decimal with precision 19.
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(v);
        // Beyond 64 bits the server still takes an exact DECIMAL(38, 0).
        return decimal_param(t.decimal(i), position);
    }
    if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
    if (PyUnicode_Check(o.ptr())) return utf8_of(o);
    // PyBytes_FromObject reads all three kinds through the buffer protocol, and the cast then
    // copies the bytes, so later changes to a bytearray do not reach the bound value.
    if (PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr())) {
        PyObject* b = PyBytes_FromObject(o.ptr());
        if (!b) throw py::error_already_set();
        return Bytes{py::reinterpret_steal<py::bytes>(b).cast<std::string>()};
    }
    if (py::isinstance(o, t.decimal)) return decimal_param(o, position);
    // Tested before date, as a datetime would pass that test as well and lose its time of day.
    if (py::isinstance(o, t.datetime)) {
        // Timestamp has no field for an offset; dropping the zone silently would change the moment
        // that is meant.
        if (!o.attr("tzinfo").is_none())
            raise_db(DbErrorKind::NotSupported,
                  "parameter " + std::to_string(position) + " is a datetime with a time zone, which the client cannot send");
        return Timestamp{Date{o.attr("year").cast<int>(), o.attr("month").cast<int>(), o.attr("day").cast<int>()},
                         Time{o.attr("hour").cast<int>(), o.attr("minute").cast<int>(), o.attr("second").cast<int>(),
                              o.attr("microsecond").cast<int>()}};
    }
    if (py::isinstance(o, t.date))
        return Date{o.attr("year").cast<int>(), o.attr("month").cast<int>(), o.attr("day").cast<int>()};
    if (py::isinstance(o, t.time))
        return Time{o.attr("hour").cast<int>(), o.attr("minute").cast<int>(), o.attr("second").cast<int>(),
                    o.attr("microsecond").cast<int>()};
    if (py::isinstance(o, t.uuid)) return Guid{py::str(o).cast<std::string>()};
    // numpy scalars (numpy.bool_, numpy.datetime64, ...) go as the plain value they hold.
    py::object module = py::type::handle_of(o).attr("__module__");
    // Only types whose module is exactly "numpy" are unwrapped, so an item() method on some other
    // class is not called.
    if (py::isinstance<py::str>(module) && module.cast<std::string>() == "numpy" && py::hasattr(o, "item")) {
        py::object plain = o.attr("item")();
        // If item() returns the same type again, recursing would never end; such a value falls
        // through to the error below.
        if (py::type::handle_of(plain).ptr() != py::type::handle_of(o).ptr()) return to_value(plain, position, t);
    }
    raise_db(DbErrorKind::Programming, "parameter " + std::to_string(position) + " is of type " +
                                        py::str(py::type::handle_of(o).attr("__name__")).cast<std::string>() +
                                        ", which the client cannot send");
}

// Gives "1 placeholder" but "0 placeholders" and "2 placeholders".
std::string count_text(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

// The values for the markers of `stmt`, in marker order.
std::vector<Value> bind_values(const MarkedStatement& stmt, py::handle params, const PyTypes& t) {
    std::vector<Value> out;
    // The dict test comes first and spares the import in the usual case; the abstract class admits
    // other mappings.
    const bool mapping = PyDict_Check(params.ptr()) ||
                         py::isinstance(params, py::module_::import("collections.abc").attr("Mapping"));
    if (mapping) {
        // A statement without any markers accepts a mapping and binds nothing. Keys that no marker
        // names are ignored.
        if (!stmt.slots.empty() && !stmt.named)
            raise_db(DbErrorKind::Programming, "the statement has %s placeholders, which take a sequence of values, not a mapping");
        for (const Placeholder& p : stmt.slots) {
            // The general item lookup, unlike the dict-only one, honours __missing__ and works for
            // every mapping type.
            PyObject* v = PyObject_GetItem(params.ptr(), py::str(p.name).ptr());
            if (!v) {
                // Only a missing key becomes a ProgrammingError; another exception raised by the
                // mapping's own lookup reaches the caller unchanged.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                // The KeyError has to be cleared before a C++ exception takes over, or it would
                // stay pending in the interpreter.
                PyErr_Clear();
                raise_db(DbErrorKind::Programming, "no value given for the placeholder %(" + p.name + ")s");
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            out.push_back(to_value(value, out.size() + 1, t));
        }
        return out;
    }
    // Only a tuple or list is spread over the markers. Any other object counts as one value, so
    // the string "ab" fills one %s, not two, and a set ends up refused by to_value.
    py::tuple values;
    if (PyTuple_Check(params.ptr()) || PyList_Check(params.ptr()))
        values = py::tuple(py::reinterpret_borrow<py::object>(params));
    else
        values = py::make_tuple(params);  // one bare value
    if (stmt.named)
        raise_db(DbErrorKind::Programming, "the statement has %(name)s placeholders, which take a mapping of values");
    // Checked before the conversion, so two markers with three values fail on the count, whatever
    // the values are.
    if (values.size() != stmt.slots.size())
        raise_db(DbErrorKind::Programming, "the statement has " + count_text(stmt.slots.size(), "placeholder") +
                                            " but " + count_text(values.size(), "parameter value") + " were given");
    for (std::size_t i = 0; i < values.size(); ++i) out.push_back(to_value(values[i], i + 1, t));
    return out;
}

// ---- connection and cursor --------------------------------------------------------------------

struct PyConnection {
    // Shared with the cursors, so the connection object lives on while a cursor still refers to
    // it.
    std::shared_ptr<Connection> core;
    std::string host, user, database;  // for the repr; the password is not kept here
};

// A null stmt marks a closed cursor; executed tells whether the latest execute succeeded. Members
// are destroyed in reverse order, so the statement goes before this cursor's hold on the
// connection.
struct PyCursor {
    std::shared_ptr<Connection> conn;
    std::unique_ptr<Statement> stmt;
    bool executed = false;

    // The gate that execute and the fetch methods pass through. The reference is good only until
    // close resets stmt.
    Statement& open_statement() {
        if (!stmt) raise_db(DbErrorKind::Interface, "the cursor is closed");
        return *stmt;
    }
};

// Takes the rows over and empties each one once it is converted, so a large result is not held in
// full both as C++ and as Python objects.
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

// Shared by fetchone, which passes 1, and fetchall, which passes 0 for no limit. The checks run
// from closed cursor to nothing executed to no result set, so the message names the first cause;
// what is the Python method's name.
std::vector<Row> fetch_rows(PyCursor& c, std::size_t max_rows, const char* what) {
    Statement& s = c.open_statement();
    if (!c.executed) raise_db(DbErrorKind::Programming, std::string(what) + "(): no statement has been executed");
    if (s.columns().empty())
        raise_db(DbErrorKind::Programming, std::string(what) + "(): the statement returned no result set");
    // Released only for the fetch itself, which yields plain C++ rows. The GIL is back before the
    // caller builds Python objects from them.
    py::gil_scoped_release nogil;
    return s.fetch(max_rows);
}

// Works in two phases: everything that touches Python objects happens first, then the statement
// runs on plain C++ data without the GIL. A bad parameter is therefore reported before anything is
// sent.
void cursor_execute(PyCursor& c, py::args args, py::kwargs kwargs) {
    auto a = pyb::bind_arguments("execute", {"sql", "params"}, 1, args, kwargs);
    if (!PyUnicode_Check(a[0].ptr()))
        throw py::type_error("execute() needs the statement as a str, not " +
                             py::str(py::type::handle_of(a[0]).attr("__name__")).cast<std::string>());
    Statement& s = c.open_statement();
    std::string sql;
    std::vector<Value> values;
    // An empty tuple is not None, so it takes the other branch: markers are parsed and %% is
    // treated as an escape. Here LIKE 'a%' needs no doubling.
    if (!a[1] || a[1].is_none()) {
        sql = utf8_of(a[0]);  // without values the text runs as written
    } else {
        MarkedStatement marked = mark_placeholders(utf8_of(a[0]));
        values = bind_values(marked, a[1], PyTypes::load());
        sql = std::move(marked.sql);
    }
    // Cleared first, so that after a failed execute a fetch reports that nothing was executed and
    // does not read on in an older result.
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

// With none_is_empty, None yields an empty string; without it, None is rejected with a TypeError
// like any other type that is not str.
std::string text_setting(py::handle v, const char* name, bool none_is_empty) {
    if (none_is_empty && v.is_none()) return {};
    if (!PyUnicode_Check(v.ptr()))
        throw py::type_error(std::string("the SQL Server ") + name + " must be a str, not " +
                             py::str(py::type::handle_of(v).attr("__name__")).cast<std::string>());
    return utf8_of(v);
}

}  // namespace

// Validates the arguments and reads the environment settings while the GIL is held, then opens the
// connection without it. The charset is only checked and not passed on.
py::object connect(py::handle host, py::handle user, py::handle password, py::handle database,
                   py::handle charset) {
    if (!charset.is_none()) {
        std::string cs = text_setting(charset, "charset", true);
        // Lower-casing lets "UTF8" and "Utf-8" through; None skips the check, but an empty string
        // is refused.
        for (char& ch : cs) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (cs != "utf8" && cs != "utf-8")
            raise_db(DbErrorKind::NotSupported, "the client only speaks UTF-8, not the charset '" + cs + "'");
    }
    ConnectParams p;
    // The host is the one setting that may not be None.
    p.host = text_setting(host, "host", false);
    p.user = text_setting(user, "user", true);
    p.password = text_setting(password, "password", true);
    p.database = text_setting(database, "database", true);
    p.driver = find_tds_driver();
    p.tds_version = read_tds_version();
    const ClientTimeouts timeouts = read_timeouts();
    auto conn = std::make_unique<PyConnection>();
    conn->host = p.host;
    conn->user = p.user;
    conn->database = p.database;
    // The password is wiped whether or not connecting succeeds. On failure nogil is unwound before
    // the handler runs, so the GIL is held again when the exception travels on.
    try {
        py::gil_scoped_release nogil;
        conn->core = std::make_shared<Connection>(p, timeouts, signal_check());
    } catch (...) {
        wipe(p.password);
        throw;
    }
    wipe(p.password);
    return py::cast(std::move(conn));
}

// The order matters: each exception type needs its base to exist already, so Error comes first and
// DatabaseError before its subclasses.
void register_client(py::module_& m) {
    ErrorTypes& t = error_types();
    t.error = new_error(m, "Error", PyExc_Exception,
                        "Base of the SQL Server client's errors. Attributes: number (the server's error "
                        "number, or None), message (the server's or driver's own text), sqlstate.");
    // Defaults on the base class, so an error that Python code raises itself has these attributes
    // too.
    for (const char* attr : {"number", "message", "sqlstate"}) py::setattr(t.error, attr, py::none());
    // Sits beside DatabaseError, not below it: "except DatabaseError" does not catch an
    // InterfaceError, "except Error" does.
    t.interface = new_error(m, "InterfaceError", t.error, "The client itself or its setup failed.");
    t.database = new_error(m, "DatabaseError", t.error, "The database reported an error.");
    t.data = new_error(m, "DataError", t.database, "A value did not fit.");
    t.operational = new_error(m, "OperationalError", t.database,
                              "The server could not be reached, refused the login, lost the connection or "
                              "did not answer in time.");
    t.integrity = new_error(m, "IntegrityError", t.database, "A constraint would be broken.");
    t.internal = new_error(m, "InternalError", t.database, "The client lost track of its own state.");
    t.programming = new_error(m, "ProgrammingError", t.database, "The statement or its parameters are wrong.");
    t.not_supported = new_error(m, "NotSupportedError", t.database, "Not supported by the client or server.");

    // An exception that matches neither handler leaves the lambda, and pybind11 then tries its
    // other translators.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const DbError& e) {
            set_python_error(e);
        } catch (const Interrupted&) {
            restore_interrupt();
        }
    });

    // No constructor is bound, so Python code gets a cursor only from Connection.cursor().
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
                // Goes through the same list conversion as fetchall; an empty list means the rows
                // are used up.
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
                // A closed cursor answers None here, and -1 for rowcount, where execute and the
                // fetch methods raise.
                if (!c.stmt || c.stmt->columns().empty()) return py::none();
                py::list out;
                // The column size fills both internal_size and precision, digits is the scale, and
                // display_size is left None.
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
                // Other Python threads can run while the server is awaited. The destructor takes
                // the GIL back even if commit throws, before the translator needs it.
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
                // Closes the connection but keeps the core pointer, so closed and repr can still
                // query it afterwards.
                py::gil_scoped_release nogil;
                c.core->close();
            },
            "close()\n\nCloses the connection and its cursors; what was not committed is discarded.")
        .def_property_readonly(
            "closed", [](PyConnection& c) { return !c.core->is_open(); }, "Whether the connection is closed.")
        .def("__repr__", &repr_of);
}

}  // namespace quorvel::store
