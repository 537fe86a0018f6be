#include "quorvel/python/store/dbapi_errors.hpp"

#include <string>

namespace quorvel::python::store {

using namespace quorvel::store;

namespace py = pybind11;

namespace {

struct ErrorTypes {
    py::handle error, interface, database, data, operational, integrity, internal, programming,
        not_supported;
};

ErrorTypes& error_types() {
    static ErrorTypes t;
    return t;
}

py::handle new_error(py::module_& m, const char* name, py::handle base, const char* doc) {
    const std::string qualified = std::string("quorvel.") + name;
    PyObject* t = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!t) throw py::error_already_set();
    py::handle h(t);  // kept for the life of the process
    m.add_object(name, py::reinterpret_borrow<py::object>(h));
    return h;
}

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

}  // namespace

void set_python_error(const DbError& e) {
    py::handle type = type_of(e.kind);
    py::object inst = py::reinterpret_borrow<py::object>(type)(py::str(e.what()));
    inst.attr("number") = e.number != 0 ? py::object(py::int_(e.number)) : py::object(py::none());
    inst.attr("message") = py::str(e.server_message);
    inst.attr("sqlstate") = e.sqlstate.empty() ? py::object(py::none()) : py::object(py::str(e.sqlstate));
    PyErr_SetObject(type.ptr(), inst.ptr());
}

void register_db_errors(py::module_& m) {
    ErrorTypes& t = error_types();
    t.error = new_error(m, "Error", PyExc_Exception,
                        "Base of the SQL Server client's errors. Attributes: number (the server's error "
                        "number, or None), message (the server's or driver's own text), sqlstate.");
    for (const char* attr : {"number", "message", "sqlstate"}) py::setattr(t.error, attr, py::none());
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
}

}  // namespace quorvel::python::store
