/*
 * Builds Python lists of floats in which repeated thousandths share objects cached in slots_.
 * Short lists and small tables go value by value through make, which takes a cached object or
 * creates a new one. Large tables take four passes: workers mark the slots that occur, the calling
 * thread creates the objects, workers store bare pointers, and the calling thread then adds the
 * references. The passes rely on slot answering alike for the same entry, so the table's data must
 * not change during the call.
 */
#include "quorvel/engine/result_lists_py.hpp"

#include <atomic>
#include <cstdint>
#include <cmath>
#include <memory>
#include <utility>

#include "quorvel/engine/parallel.hpp"

namespace quorvel::engine {

namespace {
// Below this many entries a table is filled on the calling thread.
constexpr Index kParallelEntries = Index{1} << 16;
}

ResultLists::ResultLists(std::size_t threads) : threads_(threads), slots_(static_cast<std::size_t>(kSlots), nullptr) {}

ResultLists::~ResultLists() {
    // Slots never used are null, hence the X form. Lists already handed out hold references of
    // their own and outlive the cache. The GIL must be held here.
    for (PyObject* o : slots_) Py_XDECREF(o);
}

// Maps a value to its cache index, or to -1 when it needs an object of its own. 0.125 becomes 125
// and lands in slot 125 + 65536 = 65661; -65.536 lands in slot 0 and 65.536 in slot 131072.
long ResultLists::slot(double v) {
    if (!(std::abs(v) <= static_cast<double>(kRange) / 1000.0)) return -1;  // NaN fails too
    // Round half to even by the 2^52 + 2^51 shift: exact for magnitudes below 2^51, and
    // much cheaper than the library call in the loops below.
    constexpr double kShift = 6755399441055744.0;
    const double shifted = v * 1000.0 + kShift;
    const double key = shifted - kShift;
    // Only a value that is exactly the double nearest to a thousandth may share: 0.1234 gives key
    // 123, which divides back to 0.123, so it is turned away.
    if (key / 1000.0 != v) return -1;
    // -0.0 compares equal to 0.0 and passes the test above; without its own slot it would lose its
    // sign.
    if (v == 0.0 && std::signbit(v)) return kSlots - 1;
    return static_cast<long>(key) + kRange;
}

PyObject* ResultLists::shared(long s) {
    PyObject*& o = slots_[static_cast<std::size_t>(s)];
    if (!o) {
        const double v = s == kSlots - 1 ? -0.0 : static_cast<double>(s - kRange) / 1000.0;
        o = PyFloat_FromDouble(v);
        if (!o) throw py::error_already_set();
    }
    // The slot keeps the reference from creation, and the caller gets this additional one.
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
    // The list takes over the new reference that make returns, so nothing is released here.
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

py::list ResultLists::columns(const Table& t) {
    const Index N = t.rows, m = t.cols;
    auto entry = [&t](Index i, Index j) { return t.at(i, j); };
    py::list outer(static_cast<std::size_t>(m));
    std::vector<PyObject**> items(static_cast<std::size_t>(m));
    for (Index j = 0; j < m; ++j) {
        py::list inner(static_cast<std::size_t>(N));
        // Workers write straight into the list's item array. The pointer stays valid because the
        // list has its full length from the start and is not resized.
        items[static_cast<std::size_t>(j)] = reinterpret_cast<PyListObject*>(inner.ptr())->ob_item;
        PyList_SET_ITEM(outer.ptr(), j, inner.release().ptr());
    }
    if (N == 0 || m == 0) return outer;

    const std::size_t workers = workers_for(N, threads_);
    // A table of 1000 x 50 has 50,000 entries, below 65,536, and stays on this thread.
    if (workers == 1 || N * m < kParallelEntries) {
        for (Index i = 0; i < N; ++i)
            for (Index j = 0; j < m; ++j) items[static_cast<std::size_t>(j)][i] = make(entry(i, j));
        return outer;
    }

    // The inner lists are not reachable from any other thread; untracked, the collector of
    // another thread does not look into them while they are filled without the GIL.
    for (Index j = 0; j < m; ++j) PyObject_GC_UnTrack(PyList_GET_ITEM(outer.ptr(), j));
    // Done in a destructor so that the lists are tracked again even when a later pass throws.
    struct Retrack {
        py::list& outer;
        ~Retrack() {
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(outer.ptr()); ++j) PyObject_GC_Track(PyList_GET_ITEM(outer.ptr(), j));
        }
    } retrack{outer};

    // 1. which shared values occur, and the entries that need objects of their own
    std::unique_ptr<std::atomic<unsigned char>[]> needed(new std::atomic<unsigned char>[static_cast<std::size_t>(kSlots)]);
    for (long s = 0; s < kSlots; ++s) needed[static_cast<std::size_t>(s)].store(0, std::memory_order_relaxed);
    // One list per worker, so appending needs no lock.
    std::vector<std::vector<std::pair<Index, Index>>> own(workers);
    {
        py::gil_scoped_release release;
        for_each_sample(N, workers, [&](std::size_t w, Index i) {
            for (Index j = 0; j < m; ++j) {
                const long s = slot(entry(i, j));
                if (s < 0)
                    own[w].emplace_back(i, j);
                else if (!needed[static_cast<std::size_t>(s)].load(std::memory_order_relaxed))
                    needed[static_cast<std::size_t>(s)].store(1, std::memory_order_relaxed);  // written once: no line ping-pong
            }
        });
    }
    // 2. the objects, with the GIL
    for (long s = 0; s < kSlots; ++s)
        if (needed[static_cast<std::size_t>(s)].load(std::memory_order_relaxed)) Py_DECREF(shared(s));
    // Pass 3 skips these entries, so the reference from creation goes directly to the list.
    for (const auto& list : own)
        for (auto [i, j] : list) {
            PyObject* f = PyFloat_FromDouble(entry(i, j));
            if (!f) throw py::error_already_set();
            items[static_cast<std::size_t>(j)][i] = f;
        }
    // 3. the shared entries, counting the references each worker hands out
    std::vector<std::vector<std::uint64_t>> counts(workers);
    {
        py::gil_scoped_release release;
        for_each_sample(N, workers, [&](std::size_t w, Index i) {
            std::vector<std::uint64_t>& c = counts[w];
            // Allocated on a worker's first row; a worker that gets no rows leaves it empty, which
            // pass 4 checks for.
            if (c.empty()) c.assign(static_cast<std::size_t>(kSlots), 0);
            for (Index j = 0; j < m; ++j) {
                const long s = slot(entry(i, j));
                if (s < 0) continue;
                // The pointer is stored without raising the reference count, since that would race
                // between workers. The slot's own reference keeps the object alive until pass 4.
                items[static_cast<std::size_t>(j)][i] = slots_[static_cast<std::size_t>(s)];
                ++c[static_cast<std::size_t>(s)];
            }
        });
    }
    // 4. the references, with the GIL
    for (long s = 0; s < kSlots; ++s) {
        if (!needed[static_cast<std::size_t>(s)].load(std::memory_order_relaxed)) continue;
        Py_ssize_t total = 0;
        for (const auto& c : counts)
            if (!c.empty()) total += static_cast<Py_ssize_t>(c[static_cast<std::size_t>(s)]);
        PyObject* o = slots_[static_cast<std::size_t>(s)];
        // One addition settles all uses: an object held only by its slot and stored 3 times by one
        // worker and 4 times by another goes from 1 to 8.
        Py_SET_REFCNT(o, Py_REFCNT(o) + total);
    }
    return outer;
}

}  // namespace quorvel::engine
