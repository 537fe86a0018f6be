/*
 * Binds the arguments of a Python call to a declared Signature and renders the same declaration as
 * text, so the checks and the docstring follow one table. bind_arguments fills one slot per
 * parameter, positions first and then keywords, and leaves an omitted optional one as a null
 * object. Failed binds set a Python TypeError and throw it as a C++ exception. The two raw entry
 * points bind their own arguments this way, then look up a declaration by name to bind against it
 * or list its parameters.
 */
#include "quorvel/python/args.hpp"

#include "quorvel/python/signatures.hpp"

#include <string>

namespace quorvel::python {

namespace {

[[noreturn]] void raise_count(const char* fname, bool exact, std::size_t nmin, std::size_t nmax,
                              std::size_t found) {
    // The bound that was broken: with nmin 1 and nmax 3, 0 found gives "at least 1" and 4 found
    // gives "at most 3".
    const std::size_t expected = found < nmin ? nmin : nmax;
    const char* more_or_less = exact ? "exactly" : found < nmin ? "at least" : "at most";
    PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", fname,
                 more_or_less, static_cast<Py_ssize_t>(expected), expected == 1 ? "" : "s",
                 static_cast<Py_ssize_t>(found));
    // Takes over the pending Python error, so PyErr_Format must run first.
    throw py::error_already_set();
}

std::vector<py::object> bind_single(const Signature& s, const py::args& args, const py::kwargs& kwargs) {
    if (!kwargs.empty()) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", s.name);
        throw py::error_already_set();
    }
    if (args.size() != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)", s.name,
                     static_cast<Py_ssize_t>(args.size()));
        throw py::error_already_set();
    }
    return {args[0]};
}

// The keyword that matches no free parameter, reported in the caller's order.
[[noreturn]] void raise_keyword(const Signature& s, std::size_t npos, const py::kwargs& kwargs) {
    for (auto item : kwargs) {
        PyObject* key = item.first.ptr();
        // Checked before the name comparison and the %U format below, which both need a str
        // object.
        if (!PyUnicode_Check(key)) {
            PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", s.name);
            throw py::error_already_set();
        }
        std::size_t i = 0;
        while (i < s.parameters.size() && PyUnicode_CompareWithASCIIString(key, s.parameters[i].name) != 0) ++i;
        // A free parameter's keyword was already bound; one below npos was also filled by
        // position, hence the "multiple values" case.
        if (i < s.parameters.size() && i >= npos) continue;
        if (i < s.parameters.size())
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", s.name, key);
        else
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", s.name, key);
        throw py::error_already_set();
    }
    throw py::type_error(std::string(s.name) + "(): a keyword matched no parameter");  // not reached
}

}  // namespace

std::size_t Signature::required() const {
    // Only the leading run without defaults counts: (a, b, c=1) gives 2.
    std::size_t n = 0;
    while (n < parameters.size() && !parameters[n].default_text) ++n;
    return n;
}

std::string Signature::text() const {
    std::string out = std::string(name) + "(";
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        if (i > 0) out += ", ";
        // An index at or past the parameter count writes no marker; index 1 for a and b=1 gives
        // "(a, *, b=1)".
        if (i == keyword_only_from) out += "*, ";
        out += parameters[i].name;
        if (parameters[i].default_text) out += std::string("=") + parameters[i].default_text;
    }
    if (single) out += ", /";
    return out + ")";
}

std::vector<py::object> bind_arguments(const Signature& s, const py::args& args, const py::kwargs& kwargs) {
    if (s.single) return bind_single(s, args, kwargs);
    const std::size_t nmax = s.parameters.size();
    const std::size_t nrequired = s.required();
    const bool exact = nrequired == nmax;
    const std::size_t npos = args.size();
    // Parameters after the keyword-only boundary are never filled by position.
    if (s.keyword_only_from < nmax && npos > s.keyword_only_from)
        raise_count(s.name, false, 0, s.keyword_only_from, npos);
    // Slots start null, which tells the caller that the argument was omitted, as distinct from a
    // passed None.
    std::vector<py::object> values(nmax);

    if (npos > nmax) raise_count(s.name, exact, nrequired, nmax, npos);
    for (std::size_t i = 0; i < npos; ++i) values[i] = args[i];

    if (kwargs.empty()) {
        if (npos < nrequired) raise_count(s.name, exact, nrequired, nmax, npos);
        return values;
    }

    std::size_t kw_left = kwargs.size();
    // Starts after the positional slots, so a keyword repeating one of them stays in kw_left and
    // reaches raise_keyword.
    for (std::size_t i = npos; i < nmax; ++i) {
        PyObject* v = PyDict_GetItemString(kwargs.ptr(), s.parameters[i].name);  // borrowed
        if (v) {
            // Takes a reference of its own, since the dict only lent the pointer.
            values[i] = py::reinterpret_borrow<py::object>(v);
            --kw_left;
        } else if (i < nrequired) {
            // The count is the index of the first unfilled required slot, so slots filled by
            // keyword before it are included. It also comes before unknown keywords are reported:
            // f(a) called with x=1 says 0 given.
            raise_count(s.name, exact, nrequired, nmax, i);
        }
    }
    if (kw_left == 0) return values;
    raise_keyword(s, npos, kwargs);
}

std::string documented(const Signature& signature, const char* text, const char* method) {
    std::string line = signature.text();
    if (method) {
        // The declared name is dropped for `method`: "f(a, b=1)" becomes "g($self, a, b=1)", and
        // "f()" becomes "g($self)" with no stray comma.
        const std::string params = line.substr(line.find('(') + 1);  // "a, b=1)" or ")"
        line = std::string(method) + "($self" + (params == ")" ? ")" : ", " + params);
    }
    // CPython splits a docstring at this "--" marker into __text_signature__ and __doc__.
    return line + "\n--\n\n" + (text ? text : "");
}

namespace {

const Signature& python_function(py::handle name) {
    for (const Signature* s : signatures::kPythonFunctions)
        if (PyUnicode_Check(name.ptr()) && PyUnicode_CompareWithASCIIString(name.ptr(), s->name) == 0) return *s;
    // repr also prints a name that is not a string, which matches no declaration.
    throw py::value_error("no declaration of " + py::cast<std::string>(py::repr(name)));
}

}  // namespace

py::object bind_python_raw(py::args args, py::kwargs kwargs) {
    auto a = bind_arguments(signatures::bind_python, args, kwargs);
    const auto bound = bind_arguments(python_function(a[0]), py::reinterpret_borrow<py::args>(a[1]),
                                      py::reinterpret_borrow<py::kwargs>(a[2]));
    py::tuple out(bound.size());
    // A tuple handed to Python cannot hold null slots, so an omitted argument reads as None here.
    for (std::size_t i = 0; i < bound.size(); ++i) out[i] = bound[i] ? bound[i] : py::none();
    return out;
}

py::object parameters_raw(py::args args, py::kwargs kwargs) {
    const Signature& s = python_function(bind_arguments(signatures::parameters_of, args, kwargs)[0]);
    py::list out;
    for (std::size_t i = 0; i < s.parameters.size(); ++i) {
        const Parameter& p = s.parameters[i];
        // The default is given as its source text, not its value; None in that place means that
        // the parameter has no default.
        out.append(py::make_tuple(p.name, p.default_text ? py::object(py::str(p.default_text)) : py::none(),
                                  i >= s.keyword_only_from, s.single));
    }
    return out;
}

}  // namespace quorvel::python
