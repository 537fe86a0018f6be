#pragma once
// Python lists of the result's numbers. Published numbers are rounded to thousandths, so most
// of them repeat: every value of up to 65.536 in magnitude is one shared float object (floats
// are immutable), which saves an allocation and 24 bytes per entry. Large tables are filled
// on several threads without the GIL; only the objects themselves are made with it.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::engine {

namespace py = pybind11;
using numeric::Index;

class ResultLists {
public:
    explicit ResultLists(std::size_t threads);
    ~ResultLists();
    ResultLists(const ResultLists&) = delete;
    ResultLists& operator=(const ResultLists&) = delete;

    // A list of floats (or of integer zeros) from a short vector. Call with the GIL held.
    py::list floats(const std::vector<double>& values);
    py::list integer_zeros(std::size_t n);

    // An N x m table of doubles, read through strides and an optional row map.
    struct Table {
        const double* data;
        Index rows, cols;
        Index row_stride, col_stride;
        const std::int64_t* row_map = nullptr;  // row i is data row row_map[i]
        bool round = false;                     // round to thousandths on reading
        double at(Index i, Index j) const;
    };

    // t.cols lists of t.rows floats, list j holding column j. Call with the GIL held.
    py::list columns(const Table& t);

private:
    static constexpr long kRange = 1L << 16;          // shared values: |v| <= kRange / 1000
    static constexpr long kSlots = 2 * kRange + 2;    // the last slot holds -0.0
    static long slot(double v);
    PyObject* shared(long s);  // new reference
    PyObject* make(double v);  // new reference

    std::size_t threads_;
    std::vector<PyObject*> slots_;  // owned references, made on first use
};

}  // namespace quorvel::engine
