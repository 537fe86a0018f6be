/*
 * Publishes the fault isolation functions under their Python names; the two registered without
 * text pass a null doc to def_raw.
 */
#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_isolation(pybind11::module_& m) {
    def_raw(m, "min_pos", &isolation::min_pos_raw);
    def_raw(m, "Lars", &isolation::lars_raw);
    def_raw(m, "recon_fault_diagnosis_r", &isolation::recon_r_raw,
            "基于重构的故障诊断,重构故障<=3,或者是直接用于fai后的spe重构\n    ");
    def_raw(m, "recon_fault_diagnosis_r_l", &isolation::recon_r_l_raw, "基于重构的故障诊断,重构故障>3\n    ");
}

}  // namespace quorvel::python
