#include "quorvel/python/engine/result_lists.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "quorvel/platform/parallel.hpp"

namespace quorvel::python::engine {

namespace {
// Below this many entries a table is filled on the calling thread.
constexpr Index kParallelEntries = Index{1} << 16;
}

ResultLists::ResultLists(platform::WorkerPool& pool) : pool_(pool), slots_(static_cast<std::size_t>(kSlots), nullptr) {}

ResultLists::~ResultLists() {
    for (PyObject* o : slots_) Py_XDECREF(o);
}

bool ResultLists::parallel(Index entries) const { return entries >= kParallelEntries && pool_.threads() > 1; }

long ResultLists::slot(double v) {
    if (!(std::abs(v) <= static_cast<double>(kRange) / 1000.0)) return -1;  // NaN fails too
    const double key = numeric::nearest_even(v * 1000.0);  // round3's rounding, before the division
    if (key / 1000.0 != v) return -1;
    if (v == 0.0 && std::signbit(v)) return kSlots - 1;
    return static_cast<long>(key) + kRange;
}

long ResultLists::known_slot(double v) const {
    if (!(std::abs(v) <= static_cast<double>(kRange) / 1000.0)) return -1;  // NaN fails too
    if (v == 0.0 && std::signbit(v)) return kSlots - 1;
    const double key = numeric::nearest_even(v * 1000.0);
    const long s = static_cast<long>(key) + kRange;
    // the slot's object holds key / 1000 exactly
    if (const PyObject* o = slots_[static_cast<std::size_t>(s)]) return PyFloat_AS_DOUBLE(o) == v ? s : -1;
    return key / 1000.0 == v ? s : -1;
}

PyObject* ResultLists::shared(long s) {
    PyObject*& o = slots_[static_cast<std::size_t>(s)];
    if (!o) {
        const double v = s == kSlots - 1 ? -0.0 : static_cast<double>(s - kRange) / 1000.0;
        o = PyFloat_FromDouble(v);
        if (!o) throw py::error_already_set();
    }
    Py_INCREF(o);
    return o;
}

PyObject* ResultLists::make(double v) {
    const long s = slot(v);
    if (s >= 0) return shared(s);
    PyObject* f = PyFloat_FromDouble(v);
    if (!f) throw py::error_already_set();
    return f;
}

py::list ResultLists::floats(const std::vector<double>& values) {
    py::list out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) PyList_SET_ITEM(out.ptr(), i, make(values[i]));
    return out;
}

py::list ResultLists::integer_zeros(std::size_t n) {
    py::list out(n);
    for (std::size_t i = 0; i < n; ++i) PyList_SET_ITEM(out.ptr(), i, PyLong_FromLong(0));
    return out;
}

double ResultLists::Table::at(Index i, Index j) const {
    const Index r = row_map ? static_cast<Index>(row_map[i]) : i;
    const double v = data[r * row_stride + j * col_stride];
    return round ? numeric::round3(v) : v;
}

// ---- list internals ---------------------------------------------------------------------------
// The only code of the module that reaches into CPython's list objects. A result list is made
// empty and untracked, given raw storage for N items that the workers fill without the GIL
// (first with doubles, then with object pointers), and only then given its size and shown to
// the garbage collector. Everything below relies on PyListObject's layout: ob_item (the item
// array), allocated (its capacity) and ob_size (the items in use).

#ifdef Py_GIL_DISABLED
#error "the result lists write list storage directly; free-threaded builds keep it differently"
#endif

namespace list_internals {

// A new empty list, out of the collector's sight, whose storage holds n items not yet counted
// in its size: the list frees the storage with itself and reads none of it before set_size().
PyObject** new_list_with_storage(PyObject*& list, Index n) {
    list = PyList_New(0);
    if (!list) throw py::error_already_set();
    PyObject_GC_UnTrack(list);
    void* mem = PyMem_Malloc(static_cast<std::size_t>(n > 0 ? n : 1) * sizeof(PyObject*));
    if (!mem) {
        Py_CLEAR(list);
        PyErr_NoMemory();
        throw py::error_already_set();
    }
    auto* l = reinterpret_cast<PyListObject*>(list);
    l->ob_item = static_cast<PyObject**>(mem);
    l->allocated = n;
    return l->ob_item;
}

// The first n items now hold objects the list owns.
void set_size(PyObject* list, Index n) { Py_SET_SIZE(reinterpret_cast<PyVarObject*>(list), n); }

// Complete: the collector may see it.
void track(PyObject* list) { PyObject_GC_Track(list); }

// n references to o handed out at once, the workers storing the pointer without the GIL.
void add_references(PyObject* o, std::uint64_t n) { Py_SET_REFCNT(o, Py_REFCNT(o) + static_cast<Py_ssize_t>(n)); }

}  // namespace list_internals

// -------------------------------------------------------------------------------------------------

ResultLists::Columns::Columns(Index N, Index m, bool tally)
    : outer_(static_cast<std::size_t>(m)), N_(N), m_(m), tally_(tally), tallies_(static_cast<std::size_t>(m)) {
    PyObject_GC_UnTrack(outer_.ptr());
    items_.reserve(static_cast<std::size_t>(m));
    for (Index j = 0; j < m; ++j) {
        PyObject* inner = nullptr;
        PyObject** items = list_internals::new_list_with_storage(inner, N);
        PyList_SET_ITEM(outer_.ptr(), j, inner);
        items_.push_back(items);
    }
}

std::vector<double*> ResultLists::Columns::columns() const {
    std::vector<double*> out;
    out.reserve(items_.size());
    for (PyObject** p : items_) out.push_back(reinterpret_cast<double*>(p));
    return out;
}

void ResultLists::Columns::tally(Index j) {
    Tally& t = tallies_[static_cast<std::size_t>(j)];
    if (t.done) return;
    t.done = true;
    if (!tally_) return;
    PyObject** items = items_[static_cast<std::size_t>(j)];
    for (Index i = 0; i < N_; ++i) {
        double v;
        std::memcpy(&v, items + i, sizeof v);
        const long s = slot(v);
        if (s < 0) {
            t.own.push_back(i);  // keeps its double, for its own object
            continue;
        }
        if (!t.counts) {
            // zeroed pages, touched only where the column's values fall
            t.counts = static_cast<std::uint64_t*>(std::calloc(static_cast<std::size_t>(kSlots), sizeof(std::uint64_t)));
            if (!t.counts) throw std::bad_alloc();
        }
        ++t.counts[s];
        if (s < t.lo) t.lo = s;
        if (s > t.hi) t.hi = s;
        // the entry now names its shared object; finish() puts the object there
        const auto tag = static_cast<std::uint64_t>(s);
        std::memcpy(items + i, &tag, sizeof tag);
    }
}

double ResultLists::Columns::value(Index i, Index j) const {
    double v;
    std::memcpy(&v, items_[static_cast<std::size_t>(j)] + i, sizeof v);  // the slot still holds a double
    return v;
}

void ResultLists::Columns::publish(Index done_cols, Index partial) {
    for (Index j = 0; j < m_; ++j) {
        PyObject* inner = PyList_GET_ITEM(outer_.ptr(), j);
        list_internals::set_size(inner, j < done_cols ? N_ : (j == done_cols ? partial : 0));
    }
}

py::list ResultLists::Columns::hand_out() {
    publish(m_, 0);
    for (Index j = 0; j < m_; ++j) list_internals::track(PyList_GET_ITEM(outer_.ptr(), j));
    list_internals::track(outer_.ptr());
    finished_ = true;
    return std::move(outer_);
}

py::list ResultLists::finish(Columns& c) {
    if (c.finished_) throw std::logic_error("result lists finished twice");
    if (!c.tally_) return finish_here(c);
    const SharedCounts counts = count_shared(c);
    // nothing is written into the lists until every object exists
    std::vector<py::object> own = make_objects(c, counts);
    place_shared(c);
    place_own(c, own);
    return c.hand_out();
}

py::list ResultLists::finish_here(Columns& c) {
    // After a failure the lists hold what was converted. A run of entries naming one shared
    // object takes its references at once, when the run ends: the count is not read and
    // written back entry after entry.
    PyObject* run_of = nullptr;
    std::uint64_t run = 0;
    auto end_run = [&] {
        if (run > 0) list_internals::add_references(run_of, run);
        run = 0;
    };
    for (Index j = 0; j < c.m_; ++j) {
        PyObject** items = c.items_[static_cast<std::size_t>(j)];
        for (Index i = 0; i < c.N_; ++i) {
            const double v = c.value(i, j);
            // most errors are exactly 0 (the variables not named): their slot without its rounding
            std::uint64_t bits;
            std::memcpy(&bits, &v, sizeof bits);
            const long s = bits == 0 ? kRange : known_slot(v);
            PyObject* o = s >= 0 ? slots_[static_cast<std::size_t>(s)] : nullptr;
            if (o && o == run_of) {
                ++run;
            } else {
                end_run();
                try {
                    o = s >= 0 ? shared(s) : make(v);  // a new reference
                } catch (...) {
                    c.publish(j, i);
                    throw;
                }
                if (s >= 0) run_of = o;
            }
            items[i] = o;
        }
    }
    end_run();
    return c.hand_out();
}

// How often each shared value occurs, and the entries that need objects of their own (counted
// already for the columns whose writer did it).
ResultLists::SharedCounts ResultLists::count_shared(Columns& c) {
    {
        py::gil_scoped_release release;
        platform::RunOptions by_column;
        by_column.block = 1;
        pool_.run(c.m_, [&c](std::size_t, Index j) { c.tally(j); }, by_column);
    }
    const std::vector<Columns::Tally>& tallies = c.tallies_;
    long lo = kSlots, hi = -1;
    for (const Columns::Tally& t : tallies) {
        if (t.lo < lo) lo = t.lo;
        if (t.hi > hi) hi = t.hi;
    }
    const Index range = hi >= lo ? hi - lo + 1 : 0;
    SharedCounts out{lo, std::vector<std::uint64_t>(static_cast<std::size_t>(range), 0)};
    if (range > 0) {
        py::gil_scoped_release release;
        platform::RunOptions spans;
        spans.block = 4096;
        pool_.run(range, [&](std::size_t, Index k) {
            std::uint64_t sum = 0;
            for (const Columns::Tally& t : tallies)
                if (t.counts) sum += t.counts[lo + k];
            out.totals[static_cast<std::size_t>(k)] = sum;
        }, spans);
    }
    return out;
}

// The objects, with the GIL: each shared value's, holding the references the placing hands
// out, and those of the entries of their own, returned in column order.
std::vector<py::object> ResultLists::make_objects(const Columns& c, const SharedCounts& counts) {
    const auto range = static_cast<Index>(counts.totals.size());
    for (Index k = 0; k < range; ++k)
        if (counts.totals[static_cast<std::size_t>(k)] > 0) Py_DECREF(shared(counts.lo + static_cast<long>(k)));
    std::vector<py::object> own;
    for (Index j = 0; j < c.m_; ++j)
        for (Index i : c.tallies_[static_cast<std::size_t>(j)].own) {
            PyObject* f = PyFloat_FromDouble(c.value(i, j));
            if (!f) throw py::error_already_set();
            own.push_back(py::reinterpret_steal<py::object>(f));
        }
    for (Index k = 0; k < range; ++k) {
        const std::uint64_t n = counts.totals[static_cast<std::size_t>(k)];
        if (n == 0) continue;
        PyObject* o = slots_[static_cast<std::size_t>(counts.lo + k)];
        list_internals::add_references(o, n);
    }
    return own;
}

// The shared entries, on the workers, in spans of a column: each entry's tag becomes its object.
void ResultLists::place_shared(Columns& c) {
    py::gil_scoped_release release;
    constexpr Index kSpan = 4096;
    const Index N = c.N_;
    const Index spans = (N + kSpan - 1) / kSpan;
    platform::RunOptions by_span;
    by_span.block = 1;
    pool_.run(c.m_ * spans, [&](std::size_t, Index task) {
        const Index j = task / spans, begin = (task % spans) * kSpan;
        const Index end = begin + kSpan < N ? begin + kSpan : N;
        PyObject** items = c.items_[static_cast<std::size_t>(j)];
        const std::vector<Index>& own_rows = c.tallies_[static_cast<std::size_t>(j)].own;
        auto next_own = std::lower_bound(own_rows.begin(), own_rows.end(), begin);
        for (Index i = begin; i < end; ++i) {
            if (next_own != own_rows.end() && *next_own == i) {
                ++next_own;
                continue;
            }
            std::uint64_t tag;
            std::memcpy(&tag, items + i, sizeof tag);
            items[i] = slots_[static_cast<std::size_t>(tag)];
        }
    }, by_span);
}

// The entries with objects of their own, in the order make_objects made them.
void ResultLists::place_own(Columns& c, std::vector<py::object>& own) {
    std::size_t k = 0;
    for (Index j = 0; j < c.m_; ++j)
        for (Index i : c.tallies_[static_cast<std::size_t>(j)].own)
            c.items_[static_cast<std::size_t>(j)][i] = own[k++].release().ptr();
}

std::unique_ptr<ResultLists::Columns> ResultLists::columns_for(Index N, Index m) {
    return std::unique_ptr<Columns>(new Columns(N, m, parallel(N * m)));
}

py::list ResultLists::columns(const Table& t) {
    Columns c(t.rows, t.cols, parallel(t.rows * t.cols));
    auto fill = [&](std::size_t, Index i) {
        for (Index j = 0; j < t.cols; ++j) {
            const double v = t.at(i, j);
            std::memcpy(c.items_[static_cast<std::size_t>(j)] + i, &v, sizeof v);
        }
    };
    if (parallel(t.rows * t.cols)) {
        py::gil_scoped_release release;
        pool_.run(t.rows, fill);
    } else {
        for (Index i = 0; i < t.rows; ++i) fill(0, i);
    }
    return finish(c);
}

}  // namespace quorvel::python::engine
