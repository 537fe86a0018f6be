/*
 * Carries calls from Python to the C++ isolation algorithms and their results back. Each raw
 * function binds its arguments by signature, converts them to matrices, vectors and index lists
 * while it holds the GIL, runs the algorithm and builds a tuple. Lars and the reconstructions
 * compute with the GIL released, so everything they need from Python must be converted before
 * that; min_pos keeps it throughout.
 */
#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "quorvel/platform/stop.hpp"
#include "quorvel/isolation/lars.hpp"
#include "quorvel/isolation/min_pos.hpp"
#include "quorvel/isolation/recon.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/interrupts.hpp"

namespace quorvel::python::isolation {

using namespace quorvel::isolation;

namespace {

// From this many variables a LARS path takes long enough (about 0.1 s and up) to watch for Ctrl-C.
constexpr Index kWatchedLars = 64;

std::vector<Index> to_indices(py::handle seq) {
    std::vector<Index> out;
    for (py::handle h : py::iter(seq)) out.push_back(python::numpy_position(h));
    return out;
}

// Each pair is (position, score). The score is read first, so when both are bad it is the score's
// error that is raised.
std::vector<ScoredIndex> to_scored(py::handle seq) {
    std::vector<ScoredIndex> out;
    for (py::handle pair : py::iter(seq)) {
        py::object p = py::reinterpret_borrow<py::object>(pair);
        const double score = python::read_float(p[py::int_(1)], python::FloatRule::Number);
        out.emplace_back(python::numpy_position(p[py::int_(0)]), score);
    }
    return out;
}

}  // namespace

// The table of a float64 array is changed where it stands; other inputs are converted first.
py::object min_pos_raw(py::args args, py::kwargs kwargs) {
    py::object X = python::bind_arguments(signatures::min_pos, args, kwargs)[0];
    MinPos found;
    if (is_float64_array(X)) {
        auto arr = py::reinterpret_borrow<py::array>(X);
        // These checks come before any reading, so a refused array is left untouched. ShapeError
        // reaches Python as a ValueError.
        python::require_rows(arr.ndim());
        if (arr.size() == 0) throw ShapeError("zero-size array to reduction operation maximum which has no identity");
        if (!arr.writeable()) throw ShapeError("assignment destination is read-only");
        // The entries may sit at any address and in either byte order.
        Matrix table = python::read_table(arr);
        found = min_pos(table);
        // min_pos worked on the copy in `table`; without this step the caller's array would keep
        // its entries at or below 0. For [[3, -1], [0, 2]] the array becomes [[3, 3], [3, 2]] and
        // the answer is 2 at row 1, column 1.
        python::write_table(arr, table);
    } else {
        Matrix table = python::to_matrix(X);
        found = min_pos(table);
    }
    return py::make_tuple(py::float_(found.value), py::cast(found.rows), py::cast(found.cols));
}

py::object lars_raw(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments(signatures::Lars, args, kwargs);
    Matrix X = python::to_matrix(v[0]);
    const Index m = X.cols();
    const Index limit_m = static_cast<Index>(py::len(v[6]));
    // With 3 columns and 3 locked variables the answer is a 1 x 3 row of zeros and an empty list.
    // Only lengths are compared, so repeated entries in the lock list count each time.
    if (m - limit_m <= 0) {
        // No step to take: nothing else is read.
        py::list mse;
        return py::make_tuple(python::to_numpy(Matrix::Zero(1, m).eval()), mse);
    }
    const std::vector<Index> lock = to_indices(v[6]);
    Vector Y = python::to_vector(v[1]);
    Matrix D = python::to_matrix(v[2]);
    Matrix DIAG = python::to_matrix(v[3]);
    const double limit_line = python::read_float(v[5], python::FloatRule::Number);
    LarsPath path;
    // Moves X, D and DIAG away, so it may run only once; m was taken earlier for that reason. It
    // touches no Python object, which lets it run without the GIL or on another thread.
    auto run = [&] {
        const LarsFactors f(std::move(X), std::move(D), std::move(DIAG));
        path = lars(f, Y, limit_line, lock);
    };
    // 63 variables run right here without a look for Ctrl-C; 64 go to a worker thread.
    if (m < kWatchedLars) {
        py::gil_scoped_release unlocked;
        run();
    } else {
        // Seconds to minutes of steps: Ctrl-C is looked for between them.
        std::atomic<bool> stop{false};
        // Called with the GIL still held, since run_interruptible releases it itself. It returns
        // only after the worker has ended, so the captured locals outlive their use.
        python::run_interruptible(
            [&] {
                // The scope is opened inside the work because the steps that look at the flag run
                // on the worker's thread, not on this one.
                const platform::StopScope scope(stop);
                try {
                    run();
                } catch (const platform::Stopped&) {
                    // the interrupt's own exception is raised instead
                }
            },
            stop);
    }
    return py::make_tuple(python::to_numpy(path.beta), py::cast(path.mse));
}

py::object recon_r_raw(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments(signatures::recon_fault_diagnosis_r, args, kwargs);
    // K is read before the other arguments are converted, so a model without a usable one fails
    // first, even when there is nothing to reconstruct.
    const long k_p = python::ModelMapping(v[4]).K();
    const bool has_rbc = v[7] && !v[7].is_none();
    const std::size_t L = py::len(v[3]);
    std::vector<ScoredIndex> beta_value, rbc;
    if (has_rbc) {
        rbc = to_scored(v[7]);
        beta_value.assign(L, ScoredIndex{0, 0.0});  // only its length is read
    } else {
        beta_value = to_scored(v[3]);
    }
    Reconstruction res;
    // With an empty v[3] the sample, the matrix and the limit are never converted, so faults in
    // them go unreported, and `res` keeps its default state.
    if (L > 0) {
        const Vector x = python::to_vector(v[0]);
        const Matrix m = python::to_matrix(v[1]);
        const double limit_line = python::read_float(v[2], python::FloatRule::Number);
        py::gil_scoped_release unlocked;
        res = recon_fault_diagnosis_r(x, m, limit_line, beta_value, k_p, has_rbc ? &rbc : nullptr);
    }
    if (!res.accepted) return py::make_tuple(py::list(), to_int_array({}));
    return py::make_tuple(to_column(res.fault), to_int_array(res.index));
}

py::object recon_r_l_raw(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments(signatures::recon_fault_diagnosis_r_l, args, kwargs);
    const Vector x = python::to_vector(v[0]);
    // The copy is asked of the object itself: a list or an array has the method, while a tuple
    // raises AttributeError. This happens after x is converted and before m is, which fixes the
    // error seen first.
    py::object item = v[2].attr("copy")();
    const std::vector<Index> fault_index = to_indices(item);
    const Matrix m = python::to_matrix(v[1]);
    Reconstruction res;
    {
        // The block ends the release before the result is built, as making Python objects needs
        // the GIL.
        py::gil_scoped_release unlocked;
        res = recon_fault_diagnosis_r_l(x, m, fault_index);
    }
    return py::make_tuple(to_column(res.fault), to_int_array(res.index));
}

}  // namespace quorvel::python::isolation
