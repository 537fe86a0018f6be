#include "quorvel/python/entry/cleanmain.hpp"
#include "quorvel/python/entry/request.hpp"
#include "quorvel/entry/sample_request.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/function.hpp"

namespace quorvel::python {

namespace py = pybind11;

namespace {

py::object cleanmain_raw(py::args args, py::kwargs kwargs) {
    return entry::cleanmain(python::bind_single("cleanmain", args, kwargs));
}

py::object isnumber_raw(py::args args, py::kwargs kwargs) {
    return py::bool_(entry::isnumber(python::bind_single("isnumber", args, kwargs)));
}

}  // namespace

void register_entry(py::module_& m) {
    python::def_raw(m, "cleanmain", cleanmain_raw,
                 "cleanmain(info)\n--\n\n"
                 "Runs one evaluation of the request `info` (a dict): loads the stored model, fetches the\n"
                 "cleaned history, runs pca and returns its result completed with 'time',\n"
                 "'BeforeCleanSamNum', 'AfterCleanSamNum' and 'CleanOrNot'; None when the stored model\n"
                 "is not a PCA model.");
    python::def_raw(m, "isnumber", isnumber_raw,
                 "isnumber(limits)\n--\n\n"
                 "True when every text of `limits`, with its '-' characters removed, is a non-empty run\n"
                 "of digits (the range test of a limited point).");
    m.attr("info_str") = py::str(entry::sample_request_json);
}

}  // namespace quorvel::python
