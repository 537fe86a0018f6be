#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <string>

#include "quorvel/services/historian.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/services/http_fetch.hpp"

// The historian's wire: its address from the environment and one GET of a point's samples over
// a period. What the answers mean (the texts split, the JSON read, the points' rows aligned) is
// the package's Python (quorvel._historian).
namespace quorvel::python::services {

using namespace quorvel::services;

py::object historian_address_raw(py::args args, py::kwargs kwargs) {
    python::bind_arguments(signatures::historian_address, args, kwargs);
    const HistorianAddress address = historian_address_from_env();
    return py::make_tuple(py::str(address.host), py::int_(address.port));
}

py::object historian_get_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::historian_get, args, kwargs);
    const HistorianAddress address{python::utf8_of(a[0]), py::cast<unsigned>(a[1])};
    const std::string url =
        historian_url(address, python::utf8_of(a[2]), python::utf8_of(a[3]), python::utf8_of(a[4]),
                      python::utf8_of(a[5]));
    const HttpResponse response = fetch(url, {"Content-Type: application/json;charset=utf-8"});
    return py::make_tuple(py::int_(response.status),
                          decode_text(response.body.data(), response.body.size(), body_encoding(response)));
}

py::object http_close_kept_raw(py::args args, py::kwargs kwargs) {
    python::bind_arguments(signatures::http_close_kept, args, kwargs);
    std::size_t closed = 0;
    {
        py::gil_scoped_release nogil;
        closed = close_kept_connections();
    }
    return py::int_(closed);
}

}  // namespace quorvel::python::services
