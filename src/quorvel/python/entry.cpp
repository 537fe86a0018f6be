/*
 * Registers the request-level functions and a sample request on the Python module, tying each
 * function's signature to its raw handler and help text.
 */
#include "quorvel/entry/sample_request.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/python/entry/request.hpp"

namespace quorvel::python {

void register_entry(pybind11::module_& m) {
    def_raw(m, signatures::cleanmain, &entry::cleanmain_raw,
            "Runs one evaluation of the request `info` (a dict): loads the stored model, fetches the\n"
            "cleaned history, runs pca and returns its result completed with 'time',\n"
            "'BeforeCleanSamNum', 'AfterCleanSamNum' and 'CleanOrNot'; None when the stored model\n"
            "is not a PCA model.");
    def_raw(m, signatures::isnumber, &entry::isnumber_raw,
            "True when every text of `limits`, with its '-' characters removed, is a non-empty run\n"
            "of digits (the range test of a limited point).");
    // This is a str, whereas cleanmain looks up keys in `info`, so the text must be parsed into a
    // dict before it is passed there.
    m.attr("info_str") = pybind11::str(quorvel::entry::sample_request_json);
}

}  // namespace quorvel::python
