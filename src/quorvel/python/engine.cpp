/*
 * Binds the engine into the Python module: a simulation test of a PCA model, the diagnosis of
 * rows, and two classes that carry prepared state from call to call. The plain functions are
 * registered with a signature object, and pca_raw and diagnose_raw bind their raw args and kwargs
 * against that same object. diagnose builds a PreparedDiagnosis for one call unless its model is a
 * PreparedModel, which hands it one to run; _PreparedDiagnosis lets a stream hold one directly.
 * Its runs release the interpreter lock and then take the pool's mutex, so runs sharing a pool go
 * one at a time.
 */
#include "quorvel/python/engine/diagnose.hpp"
#include "quorvel/python/engine/prepared_model.hpp"
#include "quorvel/python/registry.hpp"

namespace quorvel::python {

// One table of the engine's bindings, kept whole: it reads as a list, one entry after another.
void register_engine(pybind11::module_& m) {
    // pca_raw picks its arguments by position (a[0] the model, a[9] k, a[11] missing), so
    // reordering signatures::pca means renumbering there. rows_used and rows_missing are in the
    // result only when rows were left out: 2 NaN rows of 10 give 8 and 2, none gives neither key.
    // Where a warnings filter turns the RuntimeWarning into an error, the call raises and returns
    // no result.
    def_raw(m, signatures::pca, &engine::pca_raw,
            "Tests a PCA monitoring model by fault simulation on the given data.\n"
            "A row of Data_origin with a NaN cell cannot be faulted and isolated as a complete one:\n"
            "'estimate' (the default) leaves such rows out, says how many in a RuntimeWarning and\n"
            "in the result (rows_used, rows_missing); 'raise' refuses the first such cell; 'nan'\n"
            "passes them on as they are (their isolation then fails, as it always did). An\n"
            "infinite cell is refused, naming it, unless missing='nan'.\n");
    // For a plain model the factors are formed for the width of the data, so a mismatch fails
    // while preparing; a PreparedModel goes straight to run, which compares the widths itself and
    // raises ShapeError.
    def_raw(m, signatures::diagnose, &engine::diagnose_raw,
            "Diagnoses real rows (engineering units, columns in model order) under the model: per row\n"
            "the statistic (as score gives it), whether it is at or above the limit (the model's own\n"
            "unless limit= is given), every variable's reconstruction-based contribution (rbc) with\n"
            "its control limit at `confidence` (rbc_limit), and on the alarmed rows the variables\n"
            "named ('engine': the model test's own isolation; 'rbc': the shortest run of the\n"
            "variables by falling contribution whose reconstruction clears the limit), their\n"
            "estimated faults in engineering units and the statistic once those are removed.\n"
            "A NaN cell is missing ('estimate': the row scored as score scores it, its missing\n"
            "variables never named, their contributions NaN; 'nan': the row not scored; 'raise').\n"
            "Returns a dict of numpy arrays: statistic, limit, alarm, rbc, rbc_limit, isolated,\n"
            "fault, reconstructed, missing (the NaN cells), and unscored (how many rows were not\n"
            "scored).\n");
    // No py::init is bound, so Python code cannot construct this class by calling it. The defaults
    // of _diagnosis are written again for _PreparedDiagnosis below; change both together, or the
    // same call means different things in each.
    py::class_<engine::PreparedModel>(
        m, "PreparedModel",
        "A model read and formed once for many calls: quorvel.prepare(model) makes one.\n\n"
        "score, diagnose and Monitor take it wherever they take the model dict and give the same\n"
        "results, bit for bit, without reading the model and forming its matrices again: score's\n"
        "factors of the three statistics are formed when it is made, each diagnose preparation (the\n"
        "statistic's matrix, the limits, the contributions' limits) on its first use, and both keep one\n"
        "worker pool. It holds a copy of the model as it was when prepared (`model`).\n")
        .def_property_readonly("model", &engine::PreparedModel::model, "the model as it was when prepared")
        .def_property_readonly("variables", &engine::PreparedModel::variables, "the model's variable count")
        .def("_diagnosis", &engine::PreparedModel::diagnosis, py::arg("test_type") = "FAI", py::kw_only(),
             py::arg("method") = "engine", py::arg("limit") = py::none(), py::arg("confidence") = 0.99,
             py::arg("missing") = "estimate", "diagnose's preparation for these options, made on first use and kept")
        .def("__repr__", [](const engine::PreparedModel& p) {
            // A model of 5 variables shows as <quorvel.PreparedModel of 5 variables>.
            return "<quorvel.PreparedModel of " + std::to_string(p.variables()) + " variables>";
        });
    def_raw(m, signatures::prepare, &engine::prepare_raw,
            "The model (a record as fit_model returns it) read, checked and formed once, for many calls of\n"
            "score, diagnose or Monitor: they take the result wherever they take the model and give the\n"
            "same bits. The model is copied; a model score would refuse is refused here, with the same error.\n");
    // For a stream of blocks under one model (quorvel.Monitor): diagnose's preparation made once.
    py::class_<engine::PreparedDiagnosis, std::shared_ptr<engine::PreparedDiagnosis>>(m, "_PreparedDiagnosis",
                                          "diagnose's preparation for one model, kept for a stream of blocks")
        .def(py::init([](py::handle model, py::handle test_type, py::handle method, py::handle limit,
                         py::handle confidence, py::handle missing) {
                 // No pool is passed, so each object makes its own KeptPool and does not wait for
                 // the runs of another. A limit of None takes the model's own limit for the chosen
                 // statistic, and a model without that key is a ValueError.
                 auto p = std::make_shared<engine::PreparedDiagnosis>(model, test_type, method, limit, confidence,
                                                                      missing);
                 // An empty width means the length of Train_X_mean. Preparing here makes a model
                 // that cannot be formed fail in the constructor; otherwise the first run or
                 // property read would do it.
                 p->prepare({});
                 return p;
             }),
             py::arg("model"), py::arg("test_type") = "FAI", py::kw_only(), py::arg("method") = "engine",
             py::arg("limit") = py::none(), py::arg("confidence") = 0.99,
             py::arg("missing") = "estimate")
        .def("run", &engine::PreparedDiagnosis::run, py::arg("data"), "diagnose's result for these rows")
        .def("run_alarmed", &engine::PreparedDiagnosis::run_alarmed, py::arg("data"),
             "the rows' statistic and alarm, and only the alarmed rows' contributions, names and faults and the "
             "missing rows' cells (alarmed, holes: their rows)")
        .def_property_readonly("limit", &engine::PreparedDiagnosis::limit, "the statistic's control limit")
        .def_property_readonly("variables", &engine::PreparedDiagnosis::variables, "the model's variable count")
        .def_property_readonly("rbc_limit", &engine::PreparedDiagnosis::rbc_limit,
                               "each variable's contribution limit");
}

}  // namespace quorvel::python
