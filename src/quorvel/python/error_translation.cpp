#include "quorvel/python/error_translation.hpp"

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/settings.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/python/store/dbapi_errors.hpp"
#include "quorvel/services/http.hpp"
#include "quorvel/store/db_error.hpp"

namespace quorvel::python {

// The one place where a C++ error kind becomes a Python exception: a kind keeps its Python
// type wherever it is thrown. Kinds not named here fall through to pybind11's own mapping.
void register_error_translation() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const quorvel::store::DbError& e) {
            // the SQL Server client's own family, with the server's number and text
            store::set_python_error(e);
        } catch (const platform::Stopped&) {
            // Ctrl-C during a wait or a loop that interrupt_check watched (a wait on SQL Server,
            // an HTTP transfer, the pool's runs): the signal handler's own exception
            restore_interrupt();
        } catch (const quorvel::services::HttpConnectionError& e) {
            PyErr_SetString(PyExc_ConnectionError, e.what());
        } catch (const quorvel::services::HttpTimeoutError& e) {
            PyErr_SetString(PyExc_TimeoutError, e.what());
        } catch (const quorvel::services::HttpAddressError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const platform::SettingError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const platform::MissingSettingError& e) {
            PyErr_SetString(PyExc_RuntimeError, e.what());
        } catch (const quorvel::LinAlgError& e) {
            PyErr_SetString(py::module_::import("numpy.linalg").attr("LinAlgError").ptr(), e.what());
        } catch (const quorvel::ArgumentError& e) {
            // a ValueError that names the argument
            py::object error = py::reinterpret_steal<py::object>(PyObject_CallFunction(PyExc_ValueError, "s", e.what()));
            if (!error) return;  // the call's own error is set
            error.attr("argument") = py::str(e.argument);
            PyErr_SetObject(PyExc_ValueError, error.ptr());
        } catch (const quorvel::ValueError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const quorvel::ShapeError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const quorvel::IndexError& e) {
            PyErr_SetString(PyExc_IndexError, e.what());
        } catch (const quorvel::KeyError& e) {
            // KeyError carries the key itself, as a dict lookup raises it.
            PyErr_SetObject(PyExc_KeyError, py::str(e.what()).ptr());
        } catch (const quorvel::TypeError& e) {
            PyErr_SetString(PyExc_TypeError, e.what());
        } catch (const quorvel::ZeroDivisionError& e) {
            PyErr_SetString(PyExc_ZeroDivisionError, e.what());
        }
    });
}

}  // namespace quorvel::python
