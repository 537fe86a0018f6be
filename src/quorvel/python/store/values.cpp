/*
 * Converts parameters from Python into the values the server binds, and row values from the server
 * into Python objects. bind_values checks the shape and count of params against the marked
 * statement, then passes each one through to_value, which tries types in a fixed order and leaves
 * Decimals and oversized integers to decimal_param. to_python goes the other way, by visiting the
 * Value variant. Both directions take their Python classes from the caller's PyTypes and keep no
 * state between calls. All of it touches Python objects, so the interpreter lock must be held.
 */
#include "quorvel/python/store/values.hpp"

#include <string>

#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/store/dbapi_errors.hpp"

namespace quorvel::python::store {

using namespace quorvel::store;

namespace {

// Derives the precision and scale to declare from the digits and exponent of d, and the text from
// its fixed-point form. position counts from 1 and serves only the error messages.
Decimal decimal_param(py::handle d, std::size_t position) {
    // Must come before as_tuple: the exponent of a NaN or an infinity is a letter there, and the
    // cast to int would fail.
    if (!d.attr("is_finite")().cast<bool>())
        raise_db(DbErrorKind::Data, "parameter " + std::to_string(position) + " is a Decimal that is not finite");
    py::tuple parts = d.attr("as_tuple")();
    const auto ndigits = static_cast<int>(py::len(parts[1]));
    const int exponent = parts[2].cast<int>();
    const int scale = exponent < 0 ? -exponent : 0;
    // At least one integer digit is counted. 123.45 has 5 digits and exponent -2: 3 integer
    // digits, scale 2, precision 5. 0.001 has 1 digit and exponent -3: 1 integer digit, scale 3,
    // precision 4. 1E+3 has 1 digit and exponent 3: 4 integer digits, scale 0.
    const int int_digits = std::max(ndigits + exponent, 1);
    Decimal out;
    // The f format writes 1E+3 as 1000, so the text has no exponent and agrees with the precision
    // computed here.
    out.text = py::str(py::str("{:f}").attr("format")(d)).cast<std::string>();
    out.precision = std::max(int_digits + scale, 1);
    out.scale = scale;
    // SQL Server's DECIMAL ends at 38 digits. The zeros an exponent implies count too: 1E+38 has
    // one digit but needs precision 39 and is refused.
    if (out.precision > 38)
        raise_db(DbErrorKind::Data, "parameter " + std::to_string(position) + " has more than 38 digits");
    return out;
}

Date date_of(py::handle o) { return Date{o.attr("year").cast<int>(), o.attr("month").cast<int>(), o.attr("day").cast<int>()}; }

Time time_of(py::handle o) {
    return Time{o.attr("hour").cast<int>(), o.attr("minute").cast<int>(), o.attr("second").cast<int>(),
                o.attr("microsecond").cast<int>()};
}

// Recognises the type by its module and name, so numpy need not be imported or even installed.
// Both attributes are checked to be str before the cast, since a class may define them as
// something else.
bool is_numpy_bool(py::handle o) {
    py::handle type = py::type::handle_of(o);
    py::object module = type.attr("__module__"), name = type.attr("__name__");
    if (!py::isinstance<py::str>(module) || module.cast<std::string>() != "numpy" || !py::isinstance<py::str>(name))
        return false;
    const std::string n = name.cast<std::string>();
    return n == "bool_" || n == "bool";  // numpy 1.x names it bool_, numpy 2 bool
}

// The order of the tests matters, because Python's types overlap: bool is a subclass of int, and
// datetime of date. Moving the general test ahead of the special one would bind True as 1 or drop
// the time of a datetime.
Value to_value(py::handle o, std::size_t position, const PyTypes& t) {
    if (o.is_none()) return Null{};
    if (PyBool_Check(o.ptr())) return o.ptr() == Py_True;
    // numpy 1.x still lets its bool pass as an integer index (with a warning): it goes as a bool.
    if (is_numpy_bool(o)) return o.attr("item")().ptr() == Py_True;
    // Accepting the index protocol lets numpy integers in. Floats are kept out of that route, so a
    // float subclass that also defines an index still goes as a double.
    if (PyLong_Check(o.ptr()) || (!PyFloat_Check(o.ptr()) && PyIndex_Check(o.ptr()))) {
        py::int_ i = py::reinterpret_steal<py::int_>(PyNumber_Index(o.ptr()));
        if (!i) throw py::error_already_set();
        int overflow = 0;
        // Overflow is reported through the flag, not as a Python exception. 2**63 sets it and goes
        // on as a 19-digit Decimal; 2**63 - 1 still fits.
        const long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
        if (overflow == 0) return static_cast<std::int64_t>(v);
        // Beyond 64 bits the server still takes an exact DECIMAL(38, 0).
        return decimal_param(t.decimal(i), position);
    }
    if (PyFloat_Check(o.ptr())) return PyFloat_AsDouble(o.ptr());
    if (PyUnicode_Check(o.ptr())) return utf8_of(o);
    if (PyBytes_Check(o.ptr()) || PyByteArray_Check(o.ptr()) || PyMemoryView_Check(o.ptr())) {
        PyObject* b = PyBytes_FromObject(o.ptr());
        if (!b) throw py::error_already_set();
        return Bytes{py::reinterpret_steal<py::bytes>(b).cast<std::string>()};
    }
    if (py::isinstance(o, t.decimal)) return decimal_param(o, position);
    if (py::isinstance(o, t.datetime)) {
        // Refused rather than sent without its zone, since Timestamp has no place for the offset.
        if (!o.attr("tzinfo").is_none())
            raise_db(DbErrorKind::NotSupported,
                  "parameter " + std::to_string(position) + " is a datetime with a time zone, which the client cannot send");
        return Timestamp{date_of(o), time_of(o)};
    }
    if (py::isinstance(o, t.date)) return date_of(o);
    if (py::isinstance(o, t.time)) return time_of(o);
    if (py::isinstance(o, t.uuid)) return Guid{py::str(o).cast<std::string>()};
    // numpy scalars (numpy.bool_, numpy.datetime64, ...) go as the plain value they hold.
    py::object module = py::type::handle_of(o).attr("__module__");
    if (py::isinstance<py::str>(module) && module.cast<std::string>() == "numpy" && py::hasattr(o, "item")) {
        py::object plain = o.attr("item")();
        // Some numpy scalars, such as longdouble, return their own type from item(). Recursing on
        // those would never end, so they fall through to the error below.
        if (py::type::handle_of(plain).ptr() != py::type::handle_of(o).ptr()) return to_value(plain, position, t);
    }
    raise_db(DbErrorKind::Programming, "parameter " + std::to_string(position) + " is of type " +
                                        python::type_name(o) +
                                        ", which the client cannot send");
}

std::string count_text(std::size_t n, const char* one) {
    return std::to_string(n) + " " + one + (n == 1 ? "" : "s");
}

}  // namespace

// The visitor needs an overload for each alternative of Value; one that no overload accepts stops
// the build at std::visit.
py::object to_python(const Value& v, const PyTypes& t) {
    struct Visitor {
        const PyTypes& t;
        py::object operator()(const Null&) const { return py::none(); }
        py::object operator()(bool b) const { return py::bool_(b); }
        py::object operator()(std::int64_t i) const { return py::int_(i); }
        py::object operator()(double d) const { return py::float_(d); }
        py::object operator()(const std::string& s) const {
            // Bytes that are not valid UTF-8 become replacement characters, so one damaged text
            // does not fail the whole fetch.
            PyObject* o = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
            if (!o) throw py::error_already_set();
            return py::reinterpret_steal<py::object>(o);
        }
        py::object operator()(const Bytes& b) const { return py::bytes(b.data); }
        py::object operator()(const Decimal& d) const { return t.decimal(d.text); }
        py::object operator()(const Date& d) const { return t.date(d.year, d.month, d.day); }
        py::object operator()(const Time& x) const { return t.time(x.hour, x.minute, x.second, x.microsecond); }
        py::object operator()(const Timestamp& x) const {
            return t.datetime(x.date.year, x.date.month, x.date.day, x.time.hour, x.time.minute, x.time.second,
                              x.time.microsecond);
        }
        py::object operator()(const TimestampOffset& x) const {
            // The clock reading is kept as it stands and the offset only attached: 10:00 with
            // offset_minutes 330 becomes 10:00+05:30, with no shift to UTC.
            py::object tz = t.timezone(t.timedelta(py::arg("minutes") = x.offset_minutes));
            return t.datetime(x.local.date.year, x.local.date.month, x.local.date.day, x.local.time.hour,
                              x.local.time.minute, x.local.time.second, x.local.time.microsecond,
                              py::arg("tzinfo") = tz);
        }
        py::object operator()(const Guid& g) const { return t.uuid(g.text); }
    };
    return std::visit(Visitor{t}, v);
}

// Returns one value per slot, in slot order. params must not be a null handle; a None that arrives
// here is bound as a single NULL.
std::vector<Value> bind_values(const MarkedStatement& stmt, py::handle params, const PyTypes& t) {
    std::vector<Value> out;
    const bool mapping = PyDict_Check(params.ptr()) ||
                         py::isinstance(params, py::module_::import("collections.abc").attr("Mapping"));
    if (mapping) {
        if (!stmt.slots.empty() && !stmt.named)
            raise_db(DbErrorKind::Programming, "the statement has %s placeholders, which take a sequence of values, not a mapping");
        // Walks the slots, not the mapping, so keys that no slot names are ignored.
        for (const Placeholder& p : stmt.slots) {
            PyObject* v = PyObject_GetItem(params.ptr(), py::str(p.name).ptr());
            if (!v) {
                // Only a missing key becomes a client error; anything else the mapping raises goes
                // on unchanged. The indicator is cleared first so that no stale KeyError stays
                // pending under the DbError.
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                raise_db(DbErrorKind::Programming, "no value given for the placeholder %(" + p.name + ")s");
            }
            py::object value = py::reinterpret_steal<py::object>(v);
            out.push_back(to_value(value, out.size() + 1, t));
        }
        return out;
    }
    py::tuple values;
    // Only tuples and lists are spread into several values. A str or bytes is therefore one
    // parameter, not one per character.
    if (PyTuple_Check(params.ptr()) || PyList_Check(params.ptr()))
        values = py::tuple(py::reinterpret_borrow<py::object>(params));
    else
        values = py::make_tuple(params);  // one bare value
    if (stmt.named)
        raise_db(DbErrorKind::Programming, "the statement has %(name)s placeholders, which take a mapping of values");
    // The count is compared before any conversion, so a wrong count is reported ahead of an
    // unsupported type.
    if (values.size() != stmt.slots.size())
        raise_db(DbErrorKind::Programming, "the statement has " + count_text(stmt.slots.size(), "placeholder") +
                                            " but " + count_text(values.size(), "parameter value") + " were given");
    for (std::size_t i = 0; i < values.size(); ++i) out.push_back(to_value(values[i], i + 1, t));
    return out;
}

}  // namespace quorvel::python::store
