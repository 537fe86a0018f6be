#include "quorvel/python/registry.hpp"
#include "quorvel/python/signatures.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "quorvel/engine/evaluate.hpp"
#include "quorvel/engine/missing.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/python/engine/result_lists.hpp"
#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/python/args.hpp"
#include "quorvel/python/convert/builtins.hpp"
#include "quorvel/python/convert/engine_inputs.hpp"
#include "quorvel/python/convert/numbers.hpp"
#include "quorvel/python/interrupts.hpp"
#include "quorvel/python/kept_error.hpp"
#include "quorvel/python/convert/arrays.hpp"
#include "quorvel/python/numpy_random.hpp"

namespace quorvel::python::engine {

using namespace quorvel::engine;

namespace {

// The call's arguments and the model mapping, read on demand.
class PyInputs final : public PcaInputs {
public:
    explicit PyInputs(const std::vector<py::object>& a)
        : model_(a[0]), lock_(a[1]), data_(a[2]), number_sample_(a[3]), nfv_(a[4]), low_f_(a[5]),
          high_f_(a[6]), test_type_(a[7]), limit_value_(a[8]), k_(a[9]), original_data_(a[10]),
          missing_(python::read_missing_mode(a[11])) {}

    // Rows of Data_origin left out for their missing cells, and those used.
    Index rows_missing() const { return rows_missing_; }
    Index rows_used() const { return rows_used_; }

    std::size_t low_f_length() override { return py::len(low_f_); }
    Vector low_f() override { return python::to_vector(low_f_); }
    Vector high_f() override { return python::to_vector(high_f_); }
    bool original_data() override {
        return original_data_ && python::truth(original_data_);
    }
    std::int64_t number_sample() override { return python::read_integer(number_sample_); }
    DataView data_origin() override {
        origin_ = python::float64_strided(data_);
        if (origin_.ndim() != 2)
            throw ShapeError("Data_origin must be 2-dimensional, got " + std::to_string(origin_.ndim()) +
                             " dimension(s)");
        const DataView view{static_cast<const double*>(origin_.data()), static_cast<Index>(origin_.shape(0)),
                            static_cast<Index>(origin_.shape(1)), static_cast<Index>(origin_.strides(0) / 8),
                            static_cast<Index>(origin_.strides(1) / 8)};
        return missing_ == MissingMode::Nan ? view : complete_rows(view);
    }
    std::int64_t k() override { return python::read_integer(k_); }
    Statistic test_type() override { return python::read_test_type(test_type_, python::UnknownTestType::IsT2); }
    double limit_value() override { return python::read_float(limit_value_, python::FloatRule::Float); }
    std::int64_t number_fault_variable() override { return python::read_integer(nfv_); }

    // Failures are returned, not thrown, so evaluate decides when a bad LockVariable matters. At
    // most m entries come back.
    Deferred<std::vector<Index>> lock_variable(Index m) override {
        try {
            std::vector<Index> out;
            // A length of m or more is known without reading a single entry (range(2**62)).
            const Py_ssize_t length = PyObject_Size(lock_.ptr());
            // A generator has no length; the error that sets must be cleared before iteration goes
            // on.
            if (length < 0) PyErr_Clear();
            // Only the count matters from here on, so zeros stand in for the entries: with m = 5,
            // a list of five or more gives five zeros, whatever it holds.
            if (length >= 0 && static_cast<Index>(length) >= m)
                return Deferred<std::vector<Index>>::of(std::vector<Index>(static_cast<std::size_t>(m), 0));
            for (py::handle item : py::iter(lock_)) {
                // Also ends an endless iterator, which the length test above cannot catch.
                if (static_cast<Index>(out.size()) >= m) break;  // the rest cannot change a path
                // Positions index the correlations: a non-integer one is an index error there.
                if (!PyIndex_Check(item.ptr())) {
                    PyErr_SetString(PyExc_IndexError, "arrays used as indices must be of integer (or boolean) type");
                    throw py::error_already_set();
                }
                out.push_back(static_cast<Index>(python::read_integer(item)));
            }
            return Deferred<std::vector<Index>>::of(std::move(out));
        } catch (py::error_already_set& e) {
            // The id travels with the failure and leads raise_deferred back to the stored
            // exception, so the caller sees the original type and not just its text.
            return Deferred<std::vector<Index>>::failed(keep(e), e.what());
        }
    }

    Vector model_vector(const char* key) override { return model_.model_vector(key); }
    Matrix model_matrix(const char* key) override { return model_.model_matrix(key); }
    double model_number(const char* key) override { return model_.model_number(key); }
    Deferred<long> model_K() override {
        try {
            return Deferred<long>::of(model_.K());
        } catch (py::error_already_set& e) {
            return Deferred<long>::failed(keep(e), e.what());
        }
    }

    // Raises the Python error of a deferred read as it was first raised.
    [[noreturn]] void raise_deferred(int id) { kept_.at(static_cast<std::size_t>(id)).raise(); }

private:
    // A row with a missing cell cannot be faulted and isolated as a complete one: the view of the
    // complete rows (the data itself when every row is), or the first missing cell refused. An
    // infinite cell is refused either way.
    DataView complete_rows(const DataView& view) {
        std::vector<char> keep(static_cast<std::size_t>(view.rows), 1);
        for (Index i = 0; i < view.rows; ++i)
            for (Index j = 0; j < view.cols; ++j) {
                const double v = view.row(i)[j * view.col_stride];
                if (std::isfinite(v)) continue;
                if (!std::isnan(v) || missing_ == MissingMode::Raise)
                    throw ValueError("row " + std::to_string(i) + " of the data has a value that is not finite in column " +
                                     std::to_string(j));
                keep[static_cast<std::size_t>(i)] = 0;
            }
        rows_used_ = static_cast<Index>(std::count(keep.begin(), keep.end(), 1));
        rows_missing_ = view.rows - rows_used_;
        if (rows_missing_ == 0) return view;
        if (rows_used_ == 0)
            throw ValueError("every one of the " + std::to_string(view.rows) +
                             " rows of Data_origin has a missing value (NaN): no row is left to simulate");
        complete_ = py::array_t<double>({static_cast<py::ssize_t>(rows_used_), static_cast<py::ssize_t>(view.cols)});
        double* out = complete_.mutable_data();
        for (Index i = 0; i < view.rows; ++i) {
            if (!keep[static_cast<std::size_t>(i)]) continue;
            for (Index j = 0; j < view.cols; ++j) *out++ = view.row(i)[j * view.col_stride];
        }
        return DataView{complete_.data(), rows_used_, view.cols, view.cols, 1};
    }

    // The id is the position in kept_. Entries are only appended, so earlier ids stay valid.
    int keep(const py::error_already_set& e) {
        kept_.emplace_back(e);
        return static_cast<int>(kept_.size() - 1);
    }

    python::ModelMapping model_;
    py::object lock_, data_, number_sample_, nfv_, low_f_, high_f_, test_type_, limit_value_, k_,
        original_data_;
    MissingMode missing_;
    py::array origin_;
    py::array_t<double> complete_;  // the complete rows, when some were left out
    Index rows_missing_ = 0, rows_used_ = 0;
    std::vector<python::KeptError> kept_;
};

// The rows' reconstruction errors go straight into the storage of the result's lists.
struct ListErrors final : ErrorStorage {
    explicit ListErrors(ResultLists& lists) : lists(lists) {}
    ResultLists& lists;
    // Empty until evaluate asks for storage; pca_raw dereferences it afterwards, so allocate must
    // have run by then.
    std::unique_ptr<ResultLists::Columns> columns;
    std::vector<double*> allocate(Index N, Index m) override {
        columns = lists.columns_for(N, m);
        // The pointers lead into storage this struct still owns, so columns must outlive the loop
        // that writes through them.
        return columns->columns();
    }
    void column_done(Index j) override { columns->tally(j); }
};

}  // namespace

py::object pca_raw(py::args args, py::kwargs kwargs) {
    const std::vector<py::object> a = python::bind_arguments(signatures::pca, args, kwargs);
    // The fault simulation is defined for static models.
    python::refuse_lagged(a[0], "pca");

    PyInputs in(a);
    python::NumpyRandom random;
    const platform::LentPool lent(platform::thread_count());
    platform::WorkerPool& pool = *lent;
    ResultLists lists(pool);
    ListErrors errors(lists);
    Evaluation ev;
    try {
        // The inputs are Python objects, read with the GIL held; the loop runs without it, and
        // Ctrl-C (a pending signal handler that raises) ends it.
        PreparedEvaluation prepared = prepare_evaluation(in, random, &errors);
        py::gil_scoped_release release;
        ev = run_evaluation(std::move(prepared), random, pool, python::interrupt_check());
    } catch (const DeferredError& e) {
        in.raise_deferred(e.id);
    }

    const EvaluationResult& r = ev.result;
    py::dict out;
    out["k"] = a[9];
    const auto m = static_cast<std::size_t>(r.m);
    out["fdr_variable"] = r.rates_are_integer_zeros ? lists.integer_zeros(m) : lists.floats(r.fdr_variable);
    out["far_variable"] = r.rates_are_integer_zeros ? lists.integer_zeros(m) : lists.floats(r.far_variable);
    out["Reconstruction_precision"] = lists.floats(r.Reconstruction_precision);
    out["error_data"] = lists.finish(*errors.columns);  // the loop wrote the rounded errors there
    if (ev.setup.original_data) {
        const TestSetup& s = ev.setup;
        // the test data used, rounded as it is published
        out["test_data"] = lists.columns({s.origin.data, s.N, s.origin.cols, s.origin.row_stride, s.origin.col_stride,
                                          s.rows.empty() ? nullptr : s.rows.data(), true});
    }
    if (in.rows_missing() > 0) {
        // said, never passed over in silence
        out["rows_used"] = py::int_(in.rows_used());
        out["rows_missing"] = py::int_(in.rows_missing());
        const std::string message =
            std::to_string(in.rows_missing()) + " of " + std::to_string(in.rows_missing() + in.rows_used()) +
            " rows of Data_origin were left out of the simulation: they have missing values (NaN); " +
            std::to_string(in.rows_used()) + " rows were used";
        if (PyErr_WarnEx(PyExc_RuntimeWarning, message.c_str(), 1) != 0) throw py::error_already_set();
    }
    return out;
}

}  // namespace quorvel::python::engine
