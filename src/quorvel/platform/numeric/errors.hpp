#pragma once
// Error kinds of the core. Each maps to one Python exception in the binding layer,
// so the core can stay free of Python and still report failures precisely.
#include <stdexcept>
#include <string>
#include <utility>

namespace quorvel {

// Array shapes that do not fit an operation (Python: ValueError).
struct ShapeError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// An argument whose value is outside what the operation accepts (Python: ValueError).
struct ValueError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
// A factorisation that does not exist, a singular inverse (Python: numpy.linalg.LinAlgError).
struct LinAlgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A position outside a sequence (Python: IndexError).
struct IndexError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
// A missing member of a record (Python: KeyError with the key as its argument).
struct KeyError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A value of a named argument (a keyword of the function) that it does not accept (Python:
// ValueError whose `argument` is that name, so that a caller such as the command line can say
// which of its own options it was without reading the message).
struct ArgumentError : ValueError {
    ArgumentError(std::string name, const std::string& what) : ValueError(what), argument(std::move(name)) {}
    std::string argument;
};
// A value of the wrong kind (Python: TypeError).
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A division of a count by zero (Python: ZeroDivisionError).
struct ZeroDivisionError : std::domain_error {
    using std::domain_error::domain_error;
};

}  // namespace quorvel
