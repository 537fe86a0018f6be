#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_engine(pybind11::module_& m) {
    def_raw(m, "pca", &engine::pca_raw,
                 "Tests a PCA monitoring model by fault simulation on the given data.\n");
    def_raw(m, "diagnose", &engine::diagnose_raw,
            "diagnose(model, data, test_type='FAI', *, method='engine', limit=None, confidence=0.99)\n\n"
            "Diagnoses real rows (engineering units, columns in model order) under the model: per row\n"
            "the statistic (as score gives it), whether it is at or above the limit (the model's own\n"
            "unless limit= is given), every variable's reconstruction-based contribution (rbc) with\n"
            "its control limit at `confidence` (rbc_limit), and on the alarmed rows the variables\n"
            "named ('engine': the model test's own isolation; 'rbc': the shortest run of the\n"
            "variables by falling contribution whose reconstruction clears the limit), their\n"
            "estimated faults in engineering units and the statistic once those are removed.\n"
            "Returns a dict of numpy arrays: statistic, limit, alarm, rbc, rbc_limit, isolated,\n"
            "fault, reconstructed.\n");
}

}  // namespace quorvel::python
