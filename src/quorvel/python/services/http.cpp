/*
 * Runs HTTP GETs for Python callers and holds the helpers that decode the answers. fetch releases
 * the GIL during the transfer and afterwards raises failures as Python exceptions. A body then
 * goes through body_encoding and decode_text to json_loads, and float64_array turns nested lists
 * into a matrix. The status code is left for the caller to judge.
 */
#include "quorvel/python/services/http.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <variant>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::services {

namespace {

// Needs the GIL, so fetch calls it only outside its released block.
[[noreturn]] void raise(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw py::error_already_set();
}

}  // namespace

HttpResponse fetch(const std::string& url, const std::vector<std::string>& headers) {
    HttpTimeouts timeouts;
    try {
        timeouts = http_timeouts_from_env();
    } catch (const SettingError& e) {
        raise(PyExc_ValueError, e.what());
    }

    // Asked with the GIL taken again: is a signal (Ctrl-C) waiting for the main thread?
    bool interrupted = false;
    // Returning true asks the transfer to stop; the flag lets fetch tell a signal from other
    // endings.
    AbortCheck abort_check = [&interrupted]() {
        py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            interrupted = true;  // the handler's exception stays set
            return true;
        }
        return false;
    };

    // Holds the result or a C++ failure until the GIL is back, since Python errors cannot be set
    // without it. It stays monostate when the transfer was aborted.
    std::variant<std::monostate, HttpResponse, HttpConnectionError, HttpTimeoutError, HttpAddressError>
        outcome;
    {
        py::gil_scoped_release nogil;
        try {
            outcome = http_get(url, headers, timeouts, abort_check);
        } catch (const HttpConnectionError& e) {
            outcome = e;
        } catch (const HttpTimeoutError& e) {
            outcome = e;
        } catch (const HttpAddressError& e) {
            outcome = e;
        } catch (const HttpAborted&) {
        }
    }
    // Comes first because the handler's exception is already set and must not be replaced by a
    // transfer error.
    if (interrupted) throw py::error_already_set();
    if (auto* r = std::get_if<HttpResponse>(&outcome)) return std::move(*r);
    if (auto* e = std::get_if<HttpConnectionError>(&outcome)) raise(PyExc_ConnectionError, e->what());
    if (auto* e = std::get_if<HttpTimeoutError>(&outcome)) raise(PyExc_TimeoutError, e->what());
    if (auto* e = std::get_if<HttpAddressError>(&outcome)) raise(PyExc_ValueError, e->what());
    // Reached when the transfer was aborted without a signal handler having raised.
    raise(PyExc_RuntimeError, "HTTP transfer stopped");
}

// A missing charset, or one Python has no codec for, falls back to utf-8.
std::string body_encoding(const HttpResponse& response) {
    const std::string charset = charset_of(response.content_type);
    if (charset.empty()) return "utf-8";
    // The codec's own name, so that "UTF8", "utf_8" and "UTF-8" are recognised alike.
    try {
        return py::module_::import("codecs").attr("lookup")(charset).attr("name").cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return "utf-8";
    }
}

py::str decode_text(const char* data, std::size_t size, const std::string& encoding) {
    // With "replace", undecodable bytes become U+FFFD instead of failing the whole answer.
    PyObject* text = PyUnicode_Decode(data, static_cast<Py_ssize_t>(size), encoding.c_str(), "replace");
    if (!text) {
        // Only an unknown codec name is retried as UTF-8; other errors go on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
        if (!text) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

// Looked up per call (a few per evaluation): a function-local static initialised under the
// GIL can deadlock when the import lets another thread in.
py::object json_loads(py::handle text) { return py::module_::import("json").attr("loads")(text); }

py::object float64_array(py::handle nested) {
    py::module_ np = py::module_::import("numpy");
    return np.attr("array")(nested, py::arg("dtype") = np.attr("float64"));
}

py::object list_item(py::handle seq, std::size_t i) {
    // i is unsigned, so Python's counting from the end with negative positions cannot happen here.
    if (i >= py::len(seq)) throw IndexError("list index out of range");
    return py::reinterpret_borrow<py::object>(seq)[py::int_(i)];
}

// The bytes belong to the str object, so they are copied out. Taking the size keeps embedded null
// characters; a non-str raises TypeError.
std::string utf8_of(py::handle text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace quorvel::services
