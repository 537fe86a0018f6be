#include "quorvel/python/engine/diagnose.hpp"
#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_engine(pybind11::module_& m) {
    def_raw(m, signatures::pca, &engine::pca_raw,
            "Tests a PCA monitoring model by fault simulation on the given data.\n");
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
    // For a stream of blocks under one model (quorvel.Monitor): diagnose's preparation made once.
    py::class_<engine::PreparedDiagnosis>(m, "_PreparedDiagnosis",
                                          "diagnose's preparation for one model, kept for a stream of blocks")
        .def(py::init([](py::handle model, py::handle test_type, py::handle method, py::handle limit,
                         py::handle confidence, py::handle missing) {
                 auto p = std::make_unique<engine::PreparedDiagnosis>(model, test_type, method, limit, confidence,
                                                                      missing);
                 p->prepare({});
                 return p;
             }),
             py::arg("model"), py::arg("test_type") = "FAI", py::kw_only(), py::arg("method") = "engine",
             py::arg("limit") = py::none(), py::arg("confidence") = 0.99,
             py::arg("missing") = "estimate")
        .def("run", &engine::PreparedDiagnosis::run, py::arg("data"), "diagnose's result for these rows")
        .def_property_readonly("limit", &engine::PreparedDiagnosis::limit, "the statistic's control limit")
        .def_property_readonly("variables", &engine::PreparedDiagnosis::variables, "the model's variable count")
        .def_property_readonly("rbc_limit", &engine::PreparedDiagnosis::rbc_limit,
                               "each variable's contribution limit");
}

}  // namespace quorvel::python
