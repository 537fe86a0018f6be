/*
 * Draws random numbers by calling numpy.random and copies them into C++ vectors, so callers never
 * hold a Python object.
 */
#include "quorvel/python/numpy_random.hpp"

#include <pybind11/numpy.h>

#include <cstring>
#include <string>

namespace quorvel::python {

namespace py = pybind11;

std::vector<double> NumpyRandom::uniform01(std::size_t count) {
    std::vector<double> out(count);
    // Asking for nothing returns before the GIL is taken or numpy imported.
    if (count == 0) return out;
    py::gil_scoped_acquire gil;
    py::object rnd = py::module_::import("numpy.random");
    auto a = py::array_t<double, py::array::c_style>::ensure(rnd.attr("random_sample")(count));
    // ensure gives a null array when conversion fails, and the size check keeps memcpy within the
    // buffer.
    if (!a || static_cast<std::size_t>(a.size()) != count)
        throw py::type_error("numpy.random.random_sample did not give " + std::to_string(count) + " floats");
    std::memcpy(out.data(), a.data(), sizeof(double) * count);
    return out;
}

std::vector<std::int64_t> NumpyRandom::randint(std::int64_t high, std::size_t count) {
    py::gil_scoped_acquire gil;
    py::object np = py::module_::import("numpy");
    py::object rnd = py::module_::import("numpy.random");
    // randint's default integer can be 32 bits wide on some platforms, so it is widened to match
    // the copy below.
    auto a = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(
        rnd.attr("randint")(0, high, count).attr("astype")(np.attr("int64")));
    if (!a || static_cast<std::size_t>(a.size()) != count)
        throw py::type_error("numpy.random.randint did not give " + std::to_string(count) + " integers");
    std::vector<std::int64_t> out(count);
    if (count > 0) std::memcpy(out.data(), a.data(), sizeof(std::int64_t) * count);
    return out;
}

}  // namespace quorvel::python
