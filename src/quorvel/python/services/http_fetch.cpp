#include "quorvel/python/services/http_fetch.hpp"

#include <algorithm>
#include <cctype>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/interrupts.hpp"

namespace quorvel::python::services {

using namespace quorvel::services;

HttpResponse fetch(const std::string& url, const std::vector<std::string>& headers) {
    const HttpLimits limits = http_limits_from_env();

    // Ctrl-C: the binding's one interrupt check, which keeps the handler's exception for below.
    const StopCheck asked = python::interrupt_check();
    bool interrupted = false;
    StopCheck abort_check = [&]() {
        if (!asked()) return false;
        interrupted = true;
        return true;
    };
    const auto raise_interrupt = [] {
        python::restore_interrupt();
        throw py::error_already_set();
    };

    // The transfer's own failures leave as C++ errors for the module's translator; the GIL
    // is held again by the time a handler below runs.
    try {
        py::gil_scoped_release nogil;
        return http_get(url, headers, limits, abort_check);
    } catch (const platform::Stopped&) {
        if (interrupted) raise_interrupt();
        PyErr_SetString(PyExc_RuntimeError, "HTTP transfer stopped");
        throw py::error_already_set();
    } catch (const HttpConnectionError&) {
        if (interrupted) raise_interrupt();  // a signal meanwhile wins
        throw;
    } catch (const HttpTimeoutError&) {
        if (interrupted) raise_interrupt();
        throw;
    } catch (const HttpAddressError&) {
        if (interrupted) raise_interrupt();
        throw;
    }
}

std::string body_encoding(const HttpResponse& response) {
    std::string charset = charset_of(response.content_type);
    if (charset.empty()) return "utf-8";
    // The usual answer's charset without asking the codec registry (a poll reads hundreds).
    std::transform(charset.begin(), charset.end(), charset.begin(), [](unsigned char c) { return std::tolower(c); });
    if (charset == "utf-8" || charset == "utf8") return "utf-8";
    // The codec's own name, so that "UTF8", "utf_8" and "UTF-8" are recognised alike.
    try {
        return py::module_::import("codecs").attr("lookup")(charset).attr("name").cast<std::string>();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        return "utf-8";
    }
}

py::str decode_text(const char* data, std::size_t size, const std::string& encoding) {
    PyObject* text = PyUnicode_Decode(data, static_cast<Py_ssize_t>(size), encoding.c_str(), "replace");
    if (!text) {
        if (!PyErr_ExceptionMatches(PyExc_LookupError)) throw py::error_already_set();
        PyErr_Clear();
        text = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "replace");
        if (!text) throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(text);
}

}  // namespace quorvel::python::services
