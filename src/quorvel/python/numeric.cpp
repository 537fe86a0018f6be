// The numeric kernels' switches and figures for the tests and the bench (private names): which
// instruction set the wide products run on, this core's FMA peak, and a kernel's time on a block
// held in the cache.
#include "quorvel/python/registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/platform/numeric/peak.hpp"
#include "quorvel/platform/numeric/wide.hpp"

namespace quorvel::python {

namespace {

namespace wide = numeric::wide;
using Index = std::ptrdiff_t;

// None only asks; a name switches first, so the answer is the set in force after the call.
py::str wide_isa(py::object name) {
    if (!name.is_none()) {
        const auto asked = py::cast<std::string>(name);
        // Other names fall to Baseline merely to give `isa` a value: the test below refuses them
        // before set_isa is reached, so the baseline cannot be chosen from Python.
        const wide::Isa isa = asked == "avx512" ? wide::Isa::Avx512 : asked == "avx2" ? wide::Isa::Avx2 : wide::Isa::Baseline;
        if ((asked != "avx2" && asked != "avx512") || !wide::set_isa(isa))
            throw ValueError("the wide products cannot run on '" + asked + "' here (the processor has " +
                             wide::isa_name(wide::widest_isa()) + ")");
    }
    return py::str(wide::isa_name(wide::isa()));
}

// The shortest of `repeat` calls of the kernel on operands of `rows` rows and n columns, which
// are made once (random values) and stay in the cache when they fit it.
double kernel_time(const std::string& name, Index rows, Index n, int repeat) {
    // Row i starts at i * ld, and a and b hold random values in their first n columns only; the
    // padding after them stays zero.
    const Index ld = wide::padded(n);
    // The fixed seed gives every call with the same sizes the same operands, so times can be
    // compared between runs.
    std::mt19937_64 rng(7);
    std::normal_distribution<double> normal;
    // `out` has room for a rows x ld or an ld x ld result, whichever is larger: with ld 16, 10
    // rows give 256 doubles and 100 rows give 1600.
    std::vector<double> a(static_cast<std::size_t>(rows * ld), 0.0), b(static_cast<std::size_t>(ld * ld), 0.0),
        out(static_cast<std::size_t>(std::max(rows, ld) * ld), 0.0), v(static_cast<std::size_t>(ld), 1.0),
        w(static_cast<std::size_t>(ld), 1.0), s(static_cast<std::size_t>(ld)), lo(s.size()), hi(s.size()), e(s.size());
    for (Index i = 0; i < rows; ++i)
        for (Index j = 0; j < n; ++j) a[static_cast<std::size_t>(i * ld + j)] = normal(rng);
    for (Index i = 0; i < n; ++i)
        for (Index j = 0; j < n; ++j) b[static_cast<std::size_t>(i * ld + j)] = normal(rng);
    std::function<void()> call;
    if (name == "gram_update") {
        call = [&] { wide::gram_update(a.data(), rows, n, out.data()); };
    } else if (name == "multiply") {
        call = [&] { wide::multiply(a.data(), rows, n, ld, b.data(), ld, out.data()); };
    } else if (name == "centre_rows") {
        // The accumulators are reset in every call so that each starts from the same values; the
        // time of the reset is counted with the kernel's.
        call = [&] {
            std::fill(s.begin(), s.end(), 0.0), std::fill(e.begin(), e.end(), 0.0);
            std::fill(lo.begin(), lo.end(), 1e300), std::fill(hi.begin(), hi.end(), -1e300);
            wide::centre_rows(a.data(), rows, ld, n, s.data(), lo.data(), hi.data(), v.data(), out.data(), e.data());
        };
    } else if (name == "scale_rows") {
        call = [&] { wide::scale_rows(a.data(), rows, ld, n, v.data(), w.data(), out.data()); };
    } else if (name == "row_dots") {
        call = [&] { wide::row_dots(a.data(), ld, a.data(), ld, rows, n, nullptr, out.data()); };
    } else if (name == "weighted_squares") {
        call = [&] { wide::weighted_squares(a.data(), rows, ld, n, w.data(), out.data()); };
    } else {
        // Thrown before anything is timed; Python sees a ValueError.
        throw ValueError("no kernel named '" + name + "'");
    }
    // Held until the function returns, so nothing from here on may touch a Python object; pybind11
    // converts the returned double once the GIL is back.
    py::gil_scoped_release release;
    // An untimed first call brings the operands into the cache, so the timed ones do not pay for
    // loading them.
    call();
    // The minimum is kept because interruptions only lengthen a call: 3, 2 and 4 microseconds give
    // 2. With `repeat` at 0 or below the starting 1e300 is returned.
    double best = 1e300;
    for (int i = 0; i < repeat; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        call();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

// These go through m.def directly, not def_raw, so pybind11 checks and converts the arguments from
// the C++ types and the py::arg names.
void register_numeric(py::module_& m) {
    m.def("_wide_isa", &wide_isa, py::arg("isa") = py::none(),
          "The instruction set the wide products run on ('avx2' or 'avx512'); given one the processor has, "
          "they run on it from now on (the same bits either way)");
    m.def("_widest_isa", [] { return std::string(wide::isa_name(wide::widest_isa())); },
          "The widest instruction set this processor gives the wide products");
    m.def(
        "_fma_peak",
        [](int bits) {
            // Other Python threads can run during the measurement; the lambda's result becomes a
            // Python float after the lock is taken again.
            py::gil_scoped_release release;
            return numeric::fma_peak(bits);
        },
        py::arg("bits"), "This core's peak flop/s of fused multiply-adds held in registers, 256- or 512-bit (0 if absent)");
    m.def("_kernel_time", &kernel_time, py::arg("name"), py::arg("rows"), py::arg("n"), py::arg("repeat") = 50,
          "The best time in seconds of a wide kernel on a block of rows x n");
}

}  // namespace quorvel::python
