// Python surface of the isolation algorithms: Lars, min_pos and the two reconstructions.
#include <pybind11/numpy.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "quorvel/isolation/cancel.hpp"
#include "quorvel/isolation/lars.hpp"
#include "quorvel/isolation/min_pos.hpp"
#include "quorvel/isolation/recon.hpp"
#include "quorvel/python/registry.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/arrays.hpp"
#include "quorvel/python/function.hpp"
#include "quorvel/python/interruptible.hpp"

namespace quorvel::python {

namespace py = pybind11;
using isolation::Index;
using numeric::Matrix;
using numeric::Vector;

namespace {

constexpr const char* kReconRDoc = "基于重构的故障诊断,重构故障<=3,或者是直接用于fai后的spe重构\n    ";
// From this many variables a LARS path takes long enough (about 0.1 s and up) to watch for Ctrl-C.
constexpr Index kWatchedLars = 64;
constexpr const char* kReconRLDoc = "基于重构的故障诊断,重构故障>3\n    ";

// A position as numpy reads it from a list: integers only.
Index to_index(py::handle h) {
    PyObject* i = PyNumber_Index(h.ptr());
    if (!i) {
        PyErr_Clear();
        throw IndexError(
            "only integers, slices (`:`), ellipsis (`...`), numpy.newaxis (`None`) and integer or boolean arrays "
            "are valid indices");
    }
    const long long v = PyLong_AsLongLong(i);
    Py_DECREF(i);
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        throw IndexError("cannot fit 'int' into an index-sized integer");
    }
    return static_cast<Index>(v);
}

std::vector<Index> to_indices(py::handle seq) {
    std::vector<Index> out;
    for (py::handle h : py::iter(seq)) out.push_back(to_index(h));
    return out;
}

double to_double(py::handle h) {
    const double v = PyFloat_AsDouble(h.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

py::list to_list(const std::vector<Index>& v) {
    py::list out;
    for (Index i : v) out.append(py::int_(i));
    return out;
}

py::array_t<std::int64_t> to_int_array(const std::vector<Index>& v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    auto* p = out.mutable_data();
    for (std::size_t i = 0; i < v.size(); ++i) p[i] = static_cast<std::int64_t>(v[i]);
    return out;
}

py::array_t<double> to_column(const Vector& v) {
    py::array_t<double> out({v.size(), Index{1}});
    double* p = out.mutable_data();
    for (Index i = 0; i < v.size(); ++i) p[i] = v[i];
    return out;
}

// A float64 array in either byte order.
bool is_float64_array(py::handle X) {
    if (!py::isinstance<py::array>(X)) return false;
    const py::dtype dt = py::reinterpret_borrow<py::array>(X).dtype();
    return dt.kind() == 'f' && dt.itemsize() == 8;
}

bool is_native_order(const py::array& a) {
    const char order = a.dtype().byteorder();
    return order == '=' || order == '|' || order == (std::endian::native == std::endian::little ? '<' : '>');
}

double load_double(const char* at, bool swapped) {
    std::uint64_t bits;
    std::memcpy(&bits, at, sizeof bits);
    if (swapped) bits = __builtin_bswap64(bits);
    return std::bit_cast<double>(bits);
}

void store_double(char* at, double value, bool swapped) {
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    if (swapped) bits = __builtin_bswap64(bits);
    std::memcpy(at, &bits, sizeof bits);
}

// The table of a float64 array is changed where it stands; other inputs are converted first.
py::object py_min_pos(py::args args, py::kwargs kwargs) {
    py::object X = python::bind_single("min_pos", args, kwargs);
    isolation::MinPos found;
    if (is_float64_array(X)) {
        auto arr = py::reinterpret_borrow<py::array>(X);
        if (arr.ndim() != 2)
            throw ShapeError("expected a 2-dimensional array, got " + std::to_string(arr.ndim()) + " dimension(s)");
        if (arr.size() == 0) throw ShapeError("zero-size array to reduction operation maximum which has no identity");
        if (!arr.writeable()) throw ShapeError("assignment destination is read-only");
        const Index r = arr.shape(0), c = arr.shape(1);
        const py::ssize_t s0 = arr.strides(0), s1 = arr.strides(1);
        char* base = static_cast<char*>(arr.mutable_data());
        // The entries may sit at any address and in either byte order: each is copied bytewise
        // into the aligned native table and back.
        const bool swapped = !is_native_order(arr);
        Matrix table(r, c);
        for (Index i = 0; i < r; ++i)
            for (Index j = 0; j < c; ++j) table(i, j) = load_double(base + i * s0 + j * s1, swapped);
        found = isolation::min_pos(table);
        for (Index i = 0; i < r; ++i)
            for (Index j = 0; j < c; ++j) store_double(base + i * s0 + j * s1, table(i, j), swapped);
    } else {
        Matrix table = python::to_matrix(X);
        found = isolation::min_pos(table);
    }
    return py::make_tuple(py::float_(found.value), to_list(found.rows), to_list(found.cols));
}

py::object py_lars(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments("Lars", {"X", "Y", "D", "DIAG", "t", "limit_line", "LockVariable"}, 7, args, kwargs);
    Matrix X = python::to_matrix(v[0]);
    const Index m = X.cols();
    const Index limit_m = static_cast<Index>(py::len(v[6]));
    if (m - limit_m <= 0) {
        // No step to take: nothing else is read.
        py::list mse;
        return py::make_tuple(python::to_numpy(Matrix::Zero(1, m).eval()), mse);
    }
    const std::vector<Index> lock = to_indices(v[6]);
    Vector Y = python::to_vector(v[1]);
    Matrix D = python::to_matrix(v[2]);
    Matrix DIAG = python::to_matrix(v[3]);
    const double limit_line = to_double(v[5]);
    isolation::LarsPath path;
    auto run = [&] {
        const isolation::LarsFactors f(std::move(X), std::move(D), std::move(DIAG));
        path = isolation::lars(f, Y, limit_line, lock);
    };
    if (m < kWatchedLars) {
        py::gil_scoped_release unlocked;
        run();
    } else {
        // Seconds to minutes of steps: Ctrl-C is looked for between them.
        std::atomic<bool> stop{false};
        python::run_interruptible(
            [&] {
                const isolation::CancelScope scope(stop);
                try {
                    run();
                } catch (const isolation::Cancelled&) {
                    // the interrupt's own exception is raised instead
                }
            },
            stop);
    }
    py::list mse;
    for (double q : path.mse) mse.append(py::float_(q));
    return py::make_tuple(python::to_numpy(path.beta), mse);
}

long to_k(py::handle model) { return python::clamped_long(model[py::str("K")]); }

std::vector<isolation::ScoredIndex> to_scored(py::handle seq) {
    std::vector<isolation::ScoredIndex> out;
    for (py::handle pair : py::iter(seq)) {
        py::object p = py::reinterpret_borrow<py::object>(pair);
        const double score = to_double(p[py::int_(1)]);
        out.emplace_back(to_index(p[py::int_(0)]), score);
    }
    return out;
}

py::object py_recon_r(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments("recon_fault_diagnosis_r",
                                 {"x", "m", "limit_line", "beta_value", "model", "spe_recon", "m_spe", "rbc"}, 7,
                                 args, kwargs);
    const long k_p = to_k(v[4]);
    const bool has_rbc = v[7] && !v[7].is_none();
    const std::size_t L = py::len(v[3]);
    std::vector<isolation::ScoredIndex> beta_value, rbc;
    if (has_rbc) {
        rbc = to_scored(v[7]);
        beta_value.assign(L, isolation::ScoredIndex{0, 0.0});  // only its length is read
    } else {
        beta_value = to_scored(v[3]);
    }
    isolation::Reconstruction res;
    if (L > 0) {
        const Vector x = python::to_vector(v[0]);
        const Matrix m = python::to_matrix(v[1]);
        const double limit_line = to_double(v[2]);
        py::gil_scoped_release unlocked;
        res = isolation::recon_fault_diagnosis_r(x, m, limit_line, beta_value, k_p, has_rbc ? &rbc : nullptr);
    }
    if (!res.accepted) return py::make_tuple(py::list(), to_int_array({}));
    return py::make_tuple(to_column(res.fault), to_int_array(res.index));
}

py::object py_recon_r_l(py::args args, py::kwargs kwargs) {
    auto v = python::bind_arguments("recon_fault_diagnosis_r_l", {"x", "m", "fault_index"}, 3, args, kwargs);
    const Vector x = python::to_vector(v[0]);
    py::object item = v[2].attr("copy")();
    const std::vector<Index> fault_index = to_indices(item);
    const Matrix m = python::to_matrix(v[1]);
    isolation::Reconstruction res;
    {
        py::gil_scoped_release unlocked;
        res = isolation::recon_fault_diagnosis_r_l(x, m, fault_index);
    }
    return py::make_tuple(to_column(res.fault), to_int_array(res.index));
}

}  // namespace

void register_isolation(py::module_& m) {
    python::def_raw(m, "min_pos", py_min_pos);
    python::def_raw(m, "Lars", py_lars);
    python::def_raw(m, "recon_fault_diagnosis_r", py_recon_r, kReconRDoc);
    python::def_raw(m, "recon_fault_diagnosis_r_l", py_recon_r_l, kReconRLDoc);
}

}  // namespace quorvel::python
