/*
 * Registers the argument-binding helpers for the package's Python functions, and the historian and
 * HTTP functions. Registration sends no request; each raw function does its work when Python calls
 * it.
 */
#include "quorvel/python/registry.hpp"

namespace quorvel::python {

// Each name must be registered once: pybind11 adds a second function of the same name as an
// overload, and as the first accepts any arguments, the second would never be called.
void register_services(pybind11::module_& m) {
    // For the package's Python functions bound as the compiled ones are.
    def_raw(m, signatures::bind_python, &bind_python_raw,
            "The arguments of a function of the package's Python, bound by its declaration.");
    def_raw(m, signatures::parameters_of, &parameters_raw,
            "The declared parameters of a function of the package's Python.");
    // For quorvel._historian (get_history_value): the address and one point's samples over one period.
    def_raw(m, signatures::historian_address, &services::historian_address_raw,
            "The historian's (host, port): QUORVEL_HISTORIAN_HOST and QUORVEL_HISTORIAN_PORT, read now.");
    def_raw(m, signatures::historian_get, &services::historian_get_raw,
            "One GET of the historian's samples of a point from start to end every period ms: the\n"
            "answer's (status, text), the GIL released while it waits, Ctrl-C looked for.");
    // Callers that need one point's failure apart from the others must use historian_get, since a
    // failure here raises and gives back no answers.
    def_raw(m, signatures::historian_get_many, &services::historian_get_many_raw,
            "One GET per point of its samples from start to end every period ms, `threads` at a time\n"
            "on threads of their own with the GIL released: each answer's (status, text), in the\n"
            "points' order. The first point's failure (in their order) is raised once all have ended;\n"
            "after a failure no further point is asked. Ctrl-C stops every wait.");
    def_raw(m, signatures::http_close_kept, &services::http_close_kept_raw,
            "Closes the connections that the HTTP clients keep open for their next request; how many\n"
            "kept transfers were closed.");
}

}  // namespace quorvel::python
