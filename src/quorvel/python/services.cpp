#include "quorvel/python/registry.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/function.hpp"
#include "quorvel/python/services/historian.hpp"

namespace quorvel::python {

namespace py = pybind11;

namespace {

py::object get_history_value_raw(py::args args, py::kwargs kwargs) {
    auto a = python::bind_arguments("get_history_value", {"points", "time", "interval"}, 3, args, kwargs);
    return services::get_history_value(a[0], a[1], a[2]);
}

}  // namespace

void register_services(py::module_& m) {
    python::def_raw(m, "get_history_value", get_history_value_raw,
                 "get_history_value(points, time, interval)\n--\n\n"
                 "Sampled values of the points (tag names separated by ',') over the periods (start,end\n"
                 "pairs separated by ';') from the historian, sampling period `interval` ms: a float64\n"
                 "array with one row per sample and one column per point.");
}

}  // namespace quorvel::python
