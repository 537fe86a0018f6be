#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <pybind11/numpy.h>

#include <limits>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/services/historian.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/services/http_fetch.hpp"

namespace quorvel::python::services {

using namespace quorvel::services;

namespace {

// How much of an error answer's body its failure shows.
constexpr int kBodyStart = 200;

// Raises the failure again as the same type, its message led by `what`.
[[noreturn]] void raise_saying(py::error_already_set& e, const std::string& what) {
    py::object type = e.type(), value = e.value();
    py::object replacement;
    try {
        const py::str lead(what + ": ");
        if (py::isinstance(value, py::module_::import("json").attr("JSONDecodeError")))
            replacement = type(lead + value.attr("msg"), value.attr("doc"), value.attr("pos"));
        else
            replacement = type(lead + py::str(value));
    } catch (py::error_already_set&) {
        throw e;  // a type that cannot be made again goes on as it was
    }
    PyErr_SetObject(type.ptr(), replacement.ptr());
    throw py::error_already_set();
}

// One GET per point and period, point-major; a float64 array with one row per sample and one
// column per point. Where the points' answers do not hold the same sample times (a point that
// returned nothing for a while), the rows are the times any point has, in order, and a point's
// cell without a sample is NaN, as is a value that is null.
py::object get_history_value(py::handle points, py::handle time, py::handle interval) {
    py::object point_list = points.attr("split")(",");
    py::object periods = time.attr("split")(";");
    const std::string sampling_period = utf8_of(py::str(interval));
    const HistorianAddress address = historian_address_from_env();
    const std::vector<std::string> headers = {"Content-Type: application/json;charset=utf-8"};
    const py::int_ one(1);

    py::list groups, group_times;
    for (py::handle point : point_list) {
        const std::string name = utf8_of(point);
        py::list group, times;
        for (py::handle period : periods) {
            py::object pieces = period.attr("split")(",");
            const std::string start = utf8_of(list_item(pieces, 0)), end = utf8_of(list_item(pieces, 1));
            const HttpResponse response = fetch(historian_url(address, name, start, end, sampling_period), headers);
            const py::str body = decode_text(response.body.data(), response.body.size(), body_encoding(response));
            // An error status whose body still holds the data is used; otherwise its failure says
            // what the service answered.
            const bool error_status = response.status < 200 || response.status > 299;
            try {
                // The service sends its array wrapped in a JSON string: unwrap it.
                py::object text = body.attr("replace")("\"[", "[").attr("replace")("]\"", "]");
                py::object rows = json_loads(text);
                py::list values, stamps;
                for (py::handle row : rows) {
                    values.append(py::reinterpret_borrow<py::object>(row)[one]);
                    stamps.append(py::reinterpret_borrow<py::object>(row)[py::int_(0)]);
                }
                if (error_status) float64_array(values);
                group.attr("extend")(values);
                times.attr("extend")(stamps);
            } catch (py::error_already_set& e) {
                if (!error_status || !e.matches(PyExc_Exception)) throw;
                raise_saying(e, address.host + ":" + std::to_string(address.port) + ": the historian answered HTTP " +
                                    std::to_string(response.status) + " " +
                                    py::cast<std::string>(py::repr(body[py::slice(0, kBodyStart, 1)])));
            }
        }
        groups.append(group);
        group_times.append(times);
    }

    // Times can place the values only where each point's are distinct.
    const py::module_ builtins = py::module_::import("builtins");
    bool same_times = true, distinct = true;
    for (std::size_t j = 0; j < py::len(group_times); ++j) {
        same_times = same_times && group_times[j].equal(group_times[0]);
        distinct = distinct && py::len(builtins.attr("set")(group_times[j])) == py::len(group_times[j]);
    }
    if (!same_times && distinct) {
        // Each point's values placed at their times, in the order of the times any point has.
        py::object all = builtins.attr("set")();
        for (py::handle times : group_times) all.attr("update")(times);
        py::list order = builtins.attr("sorted")(all);
        const py::object nan = py::float_(std::numeric_limits<double>::quiet_NaN());
        py::list aligned;
        for (std::size_t j = 0; j < py::len(groups); ++j) {
            py::dict at = builtins.attr("dict")(builtins.attr("zip")(group_times[j], groups[j]));
            py::list column;
            for (py::handle t : order) column.append(at.attr("get")(t, nan));
            aligned.append(column);
        }
        groups = aligned;
    }

    // Value groups of different lengths leave no matrix: say which points differ.
    const std::size_t n0 = py::len(groups[0]);
    for (std::size_t j = 1; j < py::len(groups); ++j) {
        if (py::len(groups[j]) != n0) {
            std::string counts;
            for (std::size_t k = 0; k < py::len(groups); ++k) {
                if (k) counts += ", ";
                counts += py::repr(point_list[py::int_(k)]).cast<std::string>() + ": " + std::to_string(py::len(groups[k]));
            }
            PyErr_SetString(PyExc_ValueError,
                            ("the points returned different numbers of values (" + counts + ")").c_str());
            throw py::error_already_set();
        }
    }
    return py::module_::import("numpy").attr("ascontiguousarray")(float64_array(groups).attr("T"));
}

}  // namespace

py::object get_history_value_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments(signatures::get_history_value, args, kwargs);
    return get_history_value(a[0], a[1], a[2]);
}

}  // namespace quorvel::python::services
