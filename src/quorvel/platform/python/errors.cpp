/*
 * Maps the library's C++ exceptions to Python ones at the module boundary. The registered
 * translator rethrows the pending exception to find its type, then sets the matching Python error
 * with the same message.
 */
#include "quorvel/platform/python/errors.hpp"

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::pyb {

// Imports numpy.linalg on each call, so no Python object is kept in a static.
py::object linalg_error_type() {
    return py::module_::import("numpy.linalg").attr("LinAlgError");
}

void register_error_translation() {
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            // An exception that matches no clause below leaves the lambda, and pybind11 then
            // offers it to the next translator.
            if (p) std::rethrow_exception(p);
        } catch (const quorvel::LinAlgError& e) {
            py::object t = linalg_error_type();
            PyErr_SetString(t.ptr(), e.what());
        } catch (const quorvel::ShapeError& e) {
            PyErr_SetString(PyExc_ValueError, e.what());
        } catch (const quorvel::ValueError& e) {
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

}  // namespace quorvel::pyb
