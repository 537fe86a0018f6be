#pragma once
// Python lists of the result's numbers. Published numbers are rounded to thousandths, so most
// of them repeat: every value of up to 65.536 in magnitude is one shared float object (floats
// are immutable), which saves an allocation and 24 bytes per entry. Large tables are written
// straight into the lists' item storage, as doubles, on several threads without the GIL; only
// the objects themselves are made with it.
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "quorvel/platform/parallel.hpp"
#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::python::engine {

namespace py = pybind11;
using numeric::Index;

class ResultLists {
public:
    explicit ResultLists(platform::WorkerPool& pool);
    ~ResultLists();
    ResultLists(const ResultLists&) = delete;
    ResultLists& operator=(const ResultLists&) = delete;

    // A list of floats (or of integer zeros) from a short vector. Call with the GIL held.
    py::list floats(const std::vector<double>& values);
    py::list integer_zeros(std::size_t n);

    // A list of m lists of N entries whose item storage first holds doubles: entry i of list j
    // is written at column(j)[i], then finish() turns each into its float object. Made and
    // finished with the GIL held; the doubles may be written without it in between. Until
    // then the lists are empty and out of the collector's sight, and dropping them unfinished
    // frees them.
    class Columns {
    public:
        std::vector<double*> columns() const;
        // Counts the shared values of column j once its doubles are final, so that finish()
        // need not read them again. Needs no GIL; one call per column, from any thread.
        void tally(Index j);

    private:
        friend class ResultLists;
        struct Tally {
            bool done = false;
            std::uint64_t* counts = nullptr;  // per shared slot, made on first use
            long lo = kSlots, hi = -1;        // the slots counted
            std::vector<Index> own;           // rows whose value needs an object of its own
            Tally() = default;
            Tally(const Tally&) = delete;
            Tally& operator=(const Tally&) = delete;
            ~Tally() { std::free(counts); }
        };
        Columns(Index N, Index m, bool tally);
        double value(Index i, Index j) const;
        // Lists before done_cols hold all N entries, list done_cols the first `partial`, the
        // others none: what the collector may see after a failure.
        void publish(Index done_cols, Index partial);
        // Every entry holds an object: the lists, complete, handed to the collector and out.
        py::list hand_out();
        py::list outer_;
        std::vector<PyObject**> items_;
        Index N_, m_;
        bool tally_;  // large enough for finish() to count on the workers
        std::vector<Tally> tallies_;
        bool finished_ = false;
    };
    std::unique_ptr<Columns> columns_for(Index N, Index m);
    py::list finish(Columns& c);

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
    static constexpr long kRange = 1L << 16;        // shared values: |v| <= kRange / 1000
    static constexpr long kSlots = 2 * kRange + 2;  // the last slot holds -0.0
    static long slot(double v);
    long known_slot(double v) const;  // slot(v), without a division once the slot's object exists
    PyObject* shared(long s);  // new reference
    PyObject* make(double v);  // new reference
    bool parallel(Index entries) const;

    // finish() on this thread, column by column, for small lists.
    py::list finish_here(Columns& c);
    // finish() for large lists, in its steps: the values' counts on the workers; the objects
    // (one per shared value, one per entry that needs its own) with the GIL; the shared entries
    // placed on the workers; the entries with objects of their own.
    struct SharedCounts {
        long lo = 0;                        // the first slot counted
        std::vector<std::uint64_t> totals;  // per slot from lo: its entries over all columns
    };
    SharedCounts count_shared(Columns& c);
    std::vector<py::object> make_objects(const Columns& c, const SharedCounts& counts);
    void place_shared(Columns& c);
    static void place_own(Columns& c, std::vector<py::object>& own);

    platform::WorkerPool& pool_;
    std::vector<PyObject*> slots_;  // owned references, made on first use
};

}  // namespace quorvel::python::engine
