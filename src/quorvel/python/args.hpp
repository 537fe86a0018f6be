#pragma once
// Argument binding for the module's functions. Callers of the module rely on the exact
// messages of argument errors, so binding is done here rather than by pybind11.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

namespace quorvel::python {

namespace py = pybind11;

// One parameter of a bound function; its default as Python writes it, or none for a required one.
struct Parameter {
    const char* name;
    const char* default_text = nullptr;
};

inline constexpr std::size_t kNoKeywordOnly = std::numeric_limits<std::size_t>::max();

// A function's one declaration: its name, parameters and defaults, and from which parameter on
// they are keyword-only. The binding binds the arguments by it and writes the documentation's
// signature line from it, so that inspect.signature reads what the binding does.
struct Signature {
    const char* name;
    std::span<const Parameter> parameters;
    std::size_t keyword_only_from = kNoKeywordOnly;
    // The one-argument form, positional only: "f() takes exactly one argument (M given)",
    // "f() takes no keyword arguments".
    bool single = false;

    std::size_t required() const;
    // "name(a, b=1, *, c=2)", or "name(x, /)" for the one-argument form.
    std::string text() const;
};

// Binds args/kwargs by the signature. Returns one object per parameter; an optional parameter
// that was not given is a null handle. Errors: "f() takes exactly|at least|at most N positional
// argument(s) (M given)", "f() got an unexpected keyword argument 'k'", "f() got multiple values
// for keyword argument 'k'", and the one-argument form's.
std::vector<py::object> bind_arguments(const Signature& signature, const py::args& args, const py::kwargs& kwargs);

// The documentation of a bound function: its signature line in the form CPython reads as
// __text_signature__ (and strips from __doc__), then the text. For a method, `method` is its
// name in the class (that line must begin with it), and the line takes $self first.
std::string documented(const Signature& signature, const char* text, const char* method = nullptr);

// For a function of the package's Python declared in signatures::kPythonFunctions:
// _bind_arguments(name, args, kwargs), its arguments bound with the binding's messages as a
// tuple (None for an optional one not given), and _parameters(name), its parameters as
// (name, default text or None, keyword-only, positional-only) for its inspect.Signature.
py::object bind_python_raw(py::args args, py::kwargs kwargs);
py::object parameters_raw(py::args args, py::kwargs kwargs);

}  // namespace quorvel::python
