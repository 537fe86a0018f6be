#include "quorvel/python/arrays.hpp"

#include <cstdint>
#include <cstring>
#include <string>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::python {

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

py::array_t<double, py::array::c_style> as_float_rows(py::handle obj) {
    auto a = as_float_array(obj);
    if (a.ndim() != 2)
        throw ShapeError("expected a 2-dimensional array, got " + std::to_string(a.ndim()) + " dimension(s)");
    return a;
}

Matrix to_matrix(py::handle obj) {
    auto a = as_float_rows(obj);
    const auto r = a.shape(0), c = a.shape(1);
    Matrix m(r, c);
    const double* p = a.data();
    for (py::ssize_t i = 0; i < r; ++i)
        for (py::ssize_t j = 0; j < c; ++j) m(i, j) = p[i * c + j];
    return m;
}

Vector to_vector(py::handle obj) {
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
    double* p = out.mutable_data();
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) p[i * m.cols() + j] = m(i, j);
    return out;
}

py::array_t<double> to_numpy(const Vector& v) {
    py::array_t<double> out(v.size());
    if (v.size() > 0) std::memcpy(out.mutable_data(), v.data(), sizeof(double) * v.size());
    return out;
}

}  // namespace quorvel::python
