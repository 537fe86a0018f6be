#include "quorvel/python/registry.hpp"

namespace quorvel::python {

void register_services(pybind11::module_& m) {
    // For quorvel._historian (get_history_value): the address and one point's samples over one period.
    def_raw(m, signatures::historian_address, &services::historian_address_raw,
            "The historian's (host, port): QUORVEL_HISTORIAN_HOST and QUORVEL_HISTORIAN_PORT, read now.");
    def_raw(m, signatures::historian_get, &services::historian_get_raw,
            "One GET of the historian's samples of a point from start to end every period ms: the\n"
            "answer's (status, text), the GIL released while it waits, Ctrl-C looked for.");
}

}  // namespace quorvel::python
