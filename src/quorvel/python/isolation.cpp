/*
 * Registers the isolation functions on the module, pairing each signature with the raw function
 * that binds and converts its arguments.
 */
#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_isolation(pybind11::module_& m) {
    // The overwriting reaches the caller only when X is a float64 array; for other inputs
    // min_pos_raw changes a converted table of its own.
    def_raw(m, signatures::min_pos, &isolation::min_pos_raw,
            "The smallest strictly positive entry of the table X (0 when none is) and the rows and\n"
            "columns where it stands, as (value, rows, columns); X's entries at or below 0 are\n"
            "overwritten with its largest entry.");
    def_raw(m, signatures::Lars, &isolation::lars_raw,
            "Least-angle regression of the faulty sample Y on the statistic's factors X, D and DIAG,\n"
            "stopped once the reconstructed statistic is below limit_line, the variables of\n"
            "LockVariable kept out: (beta, mse) of the path.");
    // The closing newline and spaces stay in the documentation, as def_raw passes the text on
    // unchanged.
    def_raw(m, signatures::recon_fault_diagnosis_r, &isolation::recon_r_raw,
            "基于重构的故障诊断,重构故障<=3,或者是直接用于fai后的spe重构\n    ");
    def_raw(m, signatures::recon_fault_diagnosis_r_l, &isolation::recon_r_l_raw, "基于重构的故障诊断,重构故障>3\n    ");
}

}  // namespace quorvel::python
