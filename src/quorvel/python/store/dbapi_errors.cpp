/*
 * Creates the client's exception classes at module setup and later turns a C++ DbError into an
 * instance of the matching one. The numeric value of the error kind indexes both the description
 * table and the table of created types, so registration must come before the first translation.
 */
#include "quorvel/python/store/dbapi_errors.hpp"

#include <iterator>
#include <string>

namespace quorvel::python::store {

using namespace quorvel::store;

namespace py = pybind11;

namespace {

// The family below Error, in the order of DbErrorKind (DatabaseError before its own kinds).
struct Member {
    const char* name;
    bool under_database;
    const char* doc;
};
// A new kind needs an entry at the same position here, or errors are raised as the wrong class or
// the lookup runs past the end.
constexpr Member kMembers[] = {
    {"InterfaceError", false, "The client itself or its setup failed."},
    {"DatabaseError", false, "The database reported an error."},
    {"DataError", true, "A value did not fit."},
    {"OperationalError", true,
     "The server could not be reached, refused the login, lost the connection or did not answer in time."},
    {"IntegrityError", true, "A constraint would be broken."},
    {"InternalError", true, "The client lost track of its own state."},
    {"ProgrammingError", true, "The statement or its parameters are wrong."},
    {"NotSupportedError", true, "Not supported by the client or server."},
};
// Plain handles release nothing at exit, when the interpreter may already be gone.
py::handle kind_types[std::size(kMembers)];  // kept for the life of the process

py::handle new_error(py::module_& m, const char* name, py::handle base, const char* doc) {
    const std::string qualified = std::string("quorvel.") + name;
    PyObject* t = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base.ptr(), nullptr);
    if (!t) throw py::error_already_set();
    py::handle h(t);
    // The module gets a reference of its own; the one from creation is deliberately kept for the
    // returned handle.
    m.add_object(name, py::reinterpret_borrow<py::object>(h));
    return h;
}

}  // namespace

void set_python_error(const DbError& e) {
    py::handle type = kind_types[static_cast<std::size_t>(e.kind)];
    // The instance is built by hand so that the attributes can be set before it is raised.
    py::object inst = py::reinterpret_borrow<py::object>(type)(py::str(e.what()));
    // A number of 0 means the server gave none and becomes None, as an empty sqlstate does; an
    // empty message stays a str.
    inst.attr("number") = e.number != 0 ? py::object(py::int_(e.number)) : py::object(py::none());
    inst.attr("message") = py::str(e.server_message);
    inst.attr("sqlstate") = e.sqlstate.empty() ? py::object(py::none()) : py::object(py::str(e.sqlstate));
    PyErr_SetObject(type.ptr(), inst.ptr());
}

void register_db_errors(py::module_& m) {
    py::handle error = new_error(m, "Error", PyExc_Exception,
                                 "Base of the SQL Server client's errors. Attributes: number (the server's error "
                                 "number, or None), message (the server's or driver's own text), sqlstate.");
    // Class-level defaults, so an instance made in Python code also answers None for each
    // attribute.
    for (const char* attr : {"number", "message", "sqlstate"}) py::setattr(error, attr, py::none());
    const auto database = static_cast<std::size_t>(DbErrorKind::Database);
    // DatabaseError must be created before its subclasses: with its slot still null, they would
    // silently derive from Exception.
    for (std::size_t k = 0; k < std::size(kMembers); ++k)
        kind_types[k] = new_error(m, kMembers[k].name, kMembers[k].under_database ? kind_types[database] : error,
                                  kMembers[k].doc);
}

}  // namespace quorvel::python::store
