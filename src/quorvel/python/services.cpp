#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_services(pybind11::module_& m) {
    def_raw(m, signatures::get_history_value, &services::get_history_value_raw,
            "Sampled values of the points (tag names separated by ',') over the periods (start,end\n"
            "pairs separated by ';') from the historian, sampling period `interval` ms: a float64\n"
            "array with one row per sample and one column per point.");
}

}  // namespace quorvel::python
