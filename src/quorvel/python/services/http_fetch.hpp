#pragma once
// The HTTP layer seen from Python: the GIL is let go while waiting, the core's error kinds
// become the Python exceptions callers expect, and the body becomes text.
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "quorvel/services/http.hpp"

namespace quorvel::python::services {

namespace py = pybind11;

// One GET with the time-outs of the environment. A pending signal (Ctrl-C) stops the wait.
// ConnectionError / TimeoutError name the address; an unusable address is a ValueError.
quorvel::services::HttpResponse fetch(const std::string& url, const std::vector<std::string>& headers = {});

// The Python codec name of the answer's charset ("utf-8" when the content type names none).
std::string body_encoding(const quorvel::services::HttpResponse& response);

// The body as text in that charset; undecodable bytes become U+FFFD, and a charset Python
// does not know falls back to UTF-8.
py::str decode_text(const char* data, std::size_t size, const std::string& encoding);

}  // namespace quorvel::python::services
