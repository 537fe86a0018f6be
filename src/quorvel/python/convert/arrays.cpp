#include "quorvel/python/convert/arrays.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::python {

namespace {

using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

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

// A list of Python floats (each exactly a float) read straight into `out`, as numpy would
// read it; false, with `out` left as it may be, for anything else.
bool read_float_list(PyObject* list, double* out, Py_ssize_t size) {
    if (!PyList_CheckExact(list) || PyList_GET_SIZE(list) != size) return false;
    for (Py_ssize_t i = 0; i < size; ++i) {
        PyObject* item = PyList_GET_ITEM(list, i);
        if (!PyFloat_CheckExact(item)) return false;
        out[i] = PyFloat_AS_DOUBLE(item);
    }
    return true;
}

}  // namespace

py::array_t<double, py::array::c_style> as_float_array(py::handle obj) {
    // Looked up per call (a dictionary lookup once numpy is loaded): a function-local static
    // would be initialised under a guard that another thread holding the GIL can deadlock on.
    py::module_ np = py::module_::import("numpy");
    auto a = py::array_t<double, py::array::c_style>::ensure(
        np.attr("ascontiguousarray")(obj, py::arg("dtype") = np.attr("float64")));
    // ascontiguousarray hands back a contiguous array as it is, aligned or not (a view into a
    // byte buffer at an odd offset): such an array is copied into fresh, aligned storage.
    if (a && reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) != 0)
        a = py::array_t<double, py::array::c_style>::ensure(np.attr("array")(a, py::arg("copy") = true));
    return a;
}

py::array float64_strided(py::handle obj) {
    py::module_ np = py::module_::import("numpy");
    auto a = py::reinterpret_borrow<py::array>(np.attr("asarray")(obj, py::arg("dtype") = np.attr("float64")));
    const bool usable = a.ndim() == 2 && a.strides(0) % 8 == 0 && a.strides(1) % 8 == 0 &&
                        reinterpret_cast<std::uintptr_t>(a.data()) % alignof(double) == 0;
    return usable ? a : py::array(as_float_array(obj));
}

bool is_float64_array(py::handle obj) {
    if (!py::isinstance<py::array>(obj)) return false;
    const py::dtype dt = py::reinterpret_borrow<py::array>(obj).dtype();
    return dt.kind() == 'f' && dt.itemsize() == 8;
}

Matrix read_table(const py::array& a) {
    const bool swapped = !is_native_order(a);
    const auto* base = static_cast<const char*>(a.data());
    Matrix table(a.shape(0), a.shape(1));
    for (py::ssize_t i = 0; i < a.shape(0); ++i)
        for (py::ssize_t j = 0; j < a.shape(1); ++j)
            table(i, j) = load_double(base + i * a.strides(0) + j * a.strides(1), swapped);
    return table;
}

void write_table(const py::array& a, const Matrix& table) {
    const bool swapped = !is_native_order(a);
    char* base = static_cast<char*>(const_cast<py::array&>(a).mutable_data());
    for (py::ssize_t i = 0; i < a.shape(0); ++i)
        for (py::ssize_t j = 0; j < a.shape(1); ++j)
            store_double(base + i * a.strides(0) + j * a.strides(1), table(i, j), swapped);
}

void require_rows(py::ssize_t ndim) {
    if (ndim != 2) throw ShapeError("expected a 2-dimensional array, got " + std::to_string(ndim) + " dimension(s)");
}

py::array_t<double, py::array::c_style> as_float_rows(py::handle obj) {
    auto a = as_float_array(obj);
    require_rows(a.ndim());
    return a;
}

Matrix to_matrix(py::handle obj) {
    // A model's matrices are lists of lists of floats: those are read without numpy's walk over
    // every entry to find the type and shape, and with the same values.
    if (PyList_CheckExact(obj.ptr()) && PyList_GET_SIZE(obj.ptr()) > 0) {
        const Py_ssize_t r = PyList_GET_SIZE(obj.ptr());
        PyObject* first = PyList_GET_ITEM(obj.ptr(), 0);
        if (PyList_CheckExact(first) && PyList_GET_SIZE(first) > 0) {
            const Py_ssize_t c = PyList_GET_SIZE(first);
            RowMajor rows(r, c);
            bool plain = true;
            for (Py_ssize_t i = 0; i < r && plain; ++i)
                plain = read_float_list(PyList_GET_ITEM(obj.ptr(), i), rows.data() + i * c, c);
            if (plain) return rows;
        }
    }
    auto a = as_float_rows(obj);
    // row by row: one pass over the rows as they lie
    const auto r = a.shape(0), c = a.shape(1);
    Matrix m(r, c);
    const double* p = a.data();
    for (py::ssize_t i = 0; i < r; ++i)
        for (py::ssize_t j = 0; j < c; ++j) m(i, j) = p[i * c + j];
    return m;
}

Vector to_vector(py::handle obj) {
    if (PyList_CheckExact(obj.ptr())) {
        Vector v(PyList_GET_SIZE(obj.ptr()));
        if (v.size() > 0 && read_float_list(obj.ptr(), v.data(), v.size())) return v;
    }
    auto a = as_float_array(obj);
    if (a.ndim() == 2 && (a.shape(0) == 1 || a.shape(1) == 1)) {
        // a row or column: its entries, in order
    } else if (a.ndim() != 1) {
        throw ShapeError("expected a 1-dimensional array, got " + std::to_string(a.ndim()) + " dimension(s)");
    }
    Vector v(a.size());
    if (a.size() > 0) std::memcpy(v.data(), a.data(), sizeof(double) * a.size());
    return v;
}

py::array_t<double> to_numpy(const Matrix& m) {
    py::array_t<double> out({m.rows(), m.cols()});
    Eigen::Map<RowMajor>(out.mutable_data(), m.rows(), m.cols()) = m;
    return out;
}

py::array_t<double> to_numpy(const Vector& v) {
    py::array_t<double> out(v.size());
    if (v.size() > 0) std::memcpy(out.mutable_data(), v.data(), sizeof(double) * v.size());
    return out;
}

py::array_t<double> to_column(const Vector& v) {
    py::array_t<double> out({v.size(), Eigen::Index{1}});
    if (v.size() > 0) std::memcpy(out.mutable_data(), v.data(), sizeof(double) * v.size());
    return out;
}

py::array_t<std::int64_t> to_int_array(const std::vector<Eigen::Index>& v) {
    py::array_t<std::int64_t> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

}  // namespace quorvel::python
