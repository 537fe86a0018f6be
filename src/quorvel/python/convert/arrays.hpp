#pragma once
// numpy <-> Eigen at the module's edge. Any real dtype and nested lists are accepted;
// values cross as float64.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::python {

namespace py = pybind11;
using numeric::Matrix;
using numeric::Vector;

// numpy.asarray(obj, dtype=float64), C-contiguous.
py::array_t<double, py::array::c_style> as_float_array(py::handle obj);

// The one check of rows: ShapeError (ValueError) "expected a 2-dimensional array, got N
// dimension(s)" unless ndim is 2.
void require_rows(py::ssize_t ndim);
// The same, 2-dimensional: ShapeError (ValueError) for another dimension count.
py::array_t<double, py::array::c_style> as_float_rows(py::handle obj);
// A 2-D array as a matrix; ShapeError (ValueError) for another dimension count.
Matrix to_matrix(py::handle obj);
// A 1-D array as a vector; a 2-D array with a single row or column is taken as its entries.
Vector to_vector(py::handle obj);

// A float64 array, as given when its strides are whole entries at an aligned address (any
// order of the axes), otherwise a C-ordered copy.
py::array float64_strided(py::handle obj);

// A float64 array in either byte order.
bool is_float64_array(py::handle obj);
// A 2-D float64 array of any strides, address and byte order, entry by entry into a matrix,
// and the matrix back into it.
Matrix read_table(const py::array& a);
void write_table(const py::array& a, const Matrix& table);

// C-ordered float64 arrays.
py::array_t<double> to_numpy(const Matrix& m);
py::array_t<double> to_numpy(const Vector& v);
// A vector as an n x 1 array; positions as an int64 array.
py::array_t<double> to_column(const Vector& v);
py::array_t<std::int64_t> to_int_array(const std::vector<Eigen::Index>& v);

}  // namespace quorvel::python
