#include "quorvel/python/store/mssql.hpp"

#include "quorvel/python/args.hpp"
#include "quorvel/python/store/client.hpp"
#include "quorvel/store/connect_string.hpp"
#include "quorvel/store/db_error.hpp"
#include "quorvel/store/settings.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

struct Mssql {
    py::object host, user, pwd, db;
    py::object conn = py::none();
};

py::handle& class_handle() {
    static py::handle h;
    return h;
}

const char* const kGetConnectDoc =
    "\n"
    "        得到连接信息\n"
    "        返回: conn.cursor()\n"
    "        ";
const char* const kExecQueryDoc =
    "\n"
    "        执行查询语句\n"
    "        返回的是一个包含tuple的list，list的元素是记录行，tuple的元素是每行记录的字段\n"
    "        ";
const char* const kExecNonQueryDoc =
    "\n"
    "        执行非查询语句\n"
    "\n"
    "        调用示例：\n"
    "            cur = self.__GetConnect()\n"
    "            cur.execute(sql)\n"
    "            self.conn.commit()\n"
    "            self.conn.close()\n"
    "        ";

[[noreturn]] void name_error(const char* message) {
    PyErr_SetString(PyExc_NameError, message);
    throw py::error_already_set();
}

py::object get_connect(py::object self, py::args args, py::kwargs kwargs) {
    python::bind_arguments("__GetConnect", {}, 0, args, kwargs);
    const int has_db = PyObject_IsTrue(self.attr("db").ptr());
    if (has_db < 0) throw py::error_already_set();
    if (!has_db) name_error("没有设置数据库信息");
    self.attr("conn") = connect(self.attr("host"), self.attr("user"), self.attr("pwd"), self.attr("db"),
                                py::str("utf8"));
    py::object cur = self.attr("conn").attr("cursor")();
    const int truth = PyObject_IsTrue(cur.ptr());
    if (truth < 0) throw py::error_already_set();
    if (!truth) name_error("连接数据库失败");
    return cur;
}

// Closes the statement's connection after a failure, before the failure goes on: a connection
// left open would hold a server session and a socket until it is collected.
void close_after_failure(py::object& self) noexcept {
    try {
        py::object conn = self.attr("conn");
        if (!conn.is_none()) conn.attr("close")();
    } catch (...) {
        // The statement's own failure is the one to report.
    }
}

template <class Steps>
py::object with_connection(py::object& self, Steps steps) {
    py::object result;
    try {
        py::object cur = self.attr("_MSSQL__GetConnect")();
        result = steps(cur);
    } catch (...) {
        close_after_failure(self);
        throw;
    }
    self.attr("conn").attr("close")();
    return result;
}

py::object exec_query(py::object self, py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("ExecQuery", {"sql", "params"}, 1, args, kwargs);
    return with_connection(self, [&](py::object& cur) {
        if (a[1] && !a[1].is_none())
            cur.attr("execute")(a[0], a[1]);
        else
            cur.attr("execute")(a[0]);
        return cur.attr("fetchall")();
    });
}

py::object exec_non_query(py::object self, py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("ExecNonQuery", {"sql", "params"}, 1, args, kwargs);
    with_connection(self, [&](py::object& cur) {
        if (a[1] && !a[1].is_none())
            cur.attr("execute")(a[0], a[1]);
        else
            cur.attr("execute")(a[0]);
        self.attr("conn").attr("commit")();
        return py::object(py::none());
    });
    return py::none();
}

}  // namespace

py::object mssql_class() {
    return py::reinterpret_borrow<py::object>(class_handle());
}

py::object model_store_mssql() {
    ModelStoreSettings s = read_model_store_settings();
    // Decoded here rather than by the conversion to str, whose error would carry the bytes.
    PyObject* pwd = PyUnicode_DecodeUTF8(s.pwd.data(), static_cast<Py_ssize_t>(s.pwd.size()), "strict");
    wipe(s.pwd);
    if (!pwd) {
        PyErr_Clear();
        throw DbError(DbErrorKind::Interface,
                      "QUORVEL_DB_PASSWORD is not valid UTF-8, so the password cannot be encoded for SQL "
                      "Server; the password is not shown");
    }
    return mssql_class()(py::arg("host") = s.host, py::arg("user") = s.user,
                         py::arg("pwd") = py::reinterpret_steal<py::object>(pwd), py::arg("database") = s.database);
}

void register_mssql(py::module_& m) {
    py::options opts;
    opts.disable_function_signatures();
    py::class_<Mssql> cls(m, "MSSQL", py::dynamic_attr());
    cls.def(py::init([](py::args args, py::kwargs kwargs) {
                // Stored as given: nothing is checked or opened until a statement runs.
                auto a = python::bind_arguments("MSSQL", {"host", "user", "pwd", "database"}, 4, args, kwargs);
                return Mssql{a[0], a[1], a[2], a[3]};
            }))
        .def_readwrite("host", &Mssql::host)
        .def_readwrite("user", &Mssql::user)
        .def_readwrite("pwd", &Mssql::pwd)
        .def_readwrite("db", &Mssql::db)
        .def_readwrite("conn", &Mssql::conn)
        .def("_MSSQL__GetConnect", &get_connect, kGetConnectDoc)
        .def("ExecQuery", &exec_query, kExecQueryDoc)
        .def("ExecNonQuery", &exec_non_query, kExecNonQueryDoc);
    class_handle() = cls;
}

}  // namespace quorvel::python::store
