/*
 * Puts the database side of the package into the Python module: the error classes, Cursor,
 * Connection, MSSQL and the functions on the model table. register_store is the entry point and
 * calls the other two. Methods that take arguments receive them raw, bind them by a Signature and
 * pass the values on by position to the C++ object, while methods without arguments are bound
 * straight to the member functions. The documentation's signature lines are written from the same
 * declarations, so the help text and the accepted arguments stay together.
 */
#include "quorvel/python/args.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/store/client.hpp"
#include "quorvel/python/store/dbapi_errors.hpp"
#include "quorvel/python/store/mssql.hpp"

namespace quorvel::python {

using store::ConnectionObject;
using store::CursorObject;
using store::Mssql;

namespace {

// The Chinese text says that the method gets the connection information and returns conn.cursor().
const char* const kGetConnectDoc = "\n        得到连接信息\n        返回: conn.cursor()\n        ";
// Says that a query is run and that the result is a list of tuples, one tuple per record and one
// element per field.
const char* const kExecQueryDoc =
    "\n        执行查询语句\n        返回的是一个包含tuple的list，list的元素是记录行，tuple的元素是每行记录的字段\n        ";
// Says that a statement other than a query is run; its example spells out the steps by hand: get
// the cursor, execute, commit, close.
const char* const kExecNonQueryDoc =
    "\n        执行非查询语句\n\n        调用示例：\n            cur = self.__GetConnect()\n            cur.execute(sql)\n"
    "            self.conn.commit()\n            self.conn.close()\n        ";


void register_client(py::module_& m) {
    // Each method's documentation begins with its signature line, written from its declaration.
    py::options opts;
    // pybind11 would otherwise put its own line, with *args and **kwargs, above the declared one.
    // The setting lasts as long as opts lives, so register_mssql needs an options object of its
    // own.
    opts.disable_function_signatures();
    // The text returned is a temporary. It lives until the end of the whole .def chain, and
    // pybind11 copies documentation while registering, so the c_str() calls below leave no
    // dangling pointer.
    const auto doc = [](const char* name, const char* text, const Signature& s = signatures::no_arguments) {
        return documented(s, text, name);
    };
    // No constructor is registered, so calling Cursor() from Python is a TypeError; cursors come
    // from Connection.cursor().
    py::class_<CursorObject>(m, "Cursor", "A cursor of a connection to SQL Server.")
        .def(
            "execute",
            [](CursorObject& c, py::args args, py::kwargs kwargs) {
                auto a = bind_arguments(signatures::execute, args, kwargs);
                // Nothing is returned, so Python gets None and execute(...).fetchall() cannot be
                // chained.
                c.execute(a[0], a[1]);
            },
            doc("execute",
                "Runs sql. With params (a sequence for %s/%d, a mapping for %(name)s; %% is a percent sign) "
                "the values are bound by the server, never spliced into the text; without params the text "
                "runs as written.",
                signatures::execute)
                .c_str())
        .def("fetchall", &CursorObject::fetchall,
             doc("fetchall", "Every remaining row of the current result set, as a list of tuples.").c_str())
        .def("fetchone", &CursorObject::fetchone,
             doc("fetchone", "The next row as a tuple, or None after the last one.").c_str())
        .def_property_readonly("rowcount", &CursorObject::rowcount,
                               "Rows changed by the last statement without a result set; -1 when unknown.")
        .def_property_readonly(
            "description", &CursorObject::description,
            "One (name, type_code, display_size, internal_size, precision, scale, null_ok) per column.")
        .def("close", &CursorObject::close, doc("close", "Releases the cursor.").c_str());

    // This class has no constructor for Python either; its objects are made in C++.
    py::class_<ConnectionObject>(m, "Connection", "A connection to SQL Server.")
        .def("cursor", &ConnectionObject::cursor, doc("cursor", "A new cursor on this connection.").c_str())
        .def("commit", &ConnectionObject::commit, doc("commit", "Commits the current transaction.").c_str())
        .def("rollback", &ConnectionObject::rollback, doc("rollback", "Rolls the current transaction back.").c_str())
        .def("close", &ConnectionObject::close,
             doc("close", "Closes the connection and its cursors; what was not committed is discarded.").c_str())
        .def_property_readonly("closed", &ConnectionObject::closed, "Whether the connection is closed.")
        .def("__repr__", &ConnectionObject::repr);
}

void register_mssql(py::module_& m) {
    py::options opts;
    opts.disable_function_signatures();
    // dynamic_attr gives each instance a __dict__, so Python code can set attributes besides the
    // five registered below, as on an ordinary Python class.
    py::class_<Mssql>(m, "MSSQL", py::dynamic_attr())
        .def(py::init([](py::args args, py::kwargs kwargs) {
            auto a = bind_arguments(signatures::MSSQL, args, kwargs);
            return Mssql{a[0], a[1], a[2], a[3]};
        }),
             documented(signatures::MSSQL, nullptr, "__init__").c_str())
        .def_readwrite("host", &Mssql::host)
        .def_readwrite("user", &Mssql::user)
        .def_readwrite("pwd", &Mssql::pwd)
        .def_readwrite("db", &Mssql::db)
        .def_readwrite("conn", &Mssql::conn)
        .def(
            "_MSSQL__GetConnect",
            [](Mssql& self, py::args args, py::kwargs kwargs) {
                // Inside a class named MSSQL Python turns self.__GetConnect into
                // self._MSSQL__GetConnect, which is why the method is registered under the longer
                // name. The declaration has no parameters, so the bound result is not used.
                bind_arguments(signatures::GetConnect, args, kwargs);
                return self.get_connect();
            },
            documented(signatures::GetConnect, kGetConnectDoc, "_MSSQL__GetConnect").c_str())
        .def(
            "ExecQuery",
            [](Mssql& self, py::args args, py::kwargs kwargs) {
                auto a = bind_arguments(signatures::ExecQuery, args, kwargs);
                return self.exec_query(a[0], a[1]);
            },
            documented(signatures::ExecQuery, kExecQueryDoc, "ExecQuery").c_str())
        .def(
            "ExecNonQuery",
            [](Mssql& self, py::args args, py::kwargs kwargs) {
                // Unlike ExecQuery this hands nothing back, so the Python caller sees None.
                auto a = bind_arguments(signatures::ExecNonQuery, args, kwargs);
                self.exec_non_query(a[0], a[1]);
            },
            documented(signatures::ExecNonQuery, kExecNonQueryDoc, "ExecNonQuery").c_str());
}

}  // namespace

void register_store(py::module_& m) {
    // The error classes go in first, so that they exist before the classes and functions whose
    // calls can raise them.
    store::register_db_errors(m);
    register_client(m);
    register_mssql(m);
    // The Python name comes from the declaration, so renaming the function is done in
    // signatures.hpp and not here.
    def_raw(m, signatures::get_model_by_ID, &store::get_model_by_ID_raw,
            "The model document stored under the text form of model_id in the model table, decoded\n"
            "from its JSON.");
    def_raw(m, signatures::stored_model_ids, &store::stored_model_ids_raw,
            "The ids of every model in the model table, as text, in the table's order of ids.");
    def_raw(m, signatures::store_model, &store::store_model_raw,
            "Writes the document into the model table under the text form of model_id.\n"
            "An id already stored is an IntegrityError unless replace is True; replace\n"
            "must be a bool. A failure leaves the table as it was.\n");
}

}  // namespace quorvel::python
