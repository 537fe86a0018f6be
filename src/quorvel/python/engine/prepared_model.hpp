#pragma once
// A model read and formed once for many calls (quorvel.prepare): score's setup and statistic
// form for each of the three statistics, diagnose's preparations (the statistic's matrix, the
// contributions' limits, the naming's parts once a row alarms) as each is first asked for, and
// one worker pool. score, diagnose and the monitor take it where they take a model dict and give
// the same bits; the model is copied when prepared, so later changes to the dict do not reach it.
#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "quorvel/engine/missing.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/python/engine/diagnose.hpp"

namespace quorvel::python::engine {

namespace py = pybind11;

class PreparedModel {
public:
    // Reads and checks the model as score does (the same errors), for each statistic.
    explicit PreparedModel(py::handle model);

    const py::object& model() const { return model_; }
    std::int64_t lags() const { return lags_; }
    numeric::Index variables() const { return variables_; }

    std::int64_t K() const { return K_; }

    // score's statistic of the rows of `view` (the model's columns) into out, rows with missing
    // cells by `mode` (their counts into `report`); releases the lock.
    void score(const quorvel::engine::DataView& view, quorvel::engine::Statistic statistic, double* out,
               quorvel::engine::MissingMode mode, quorvel::engine::MissingReport& report);

    // diagnose's preparation for these options (as diagnose reads them), made on first use and kept.
    std::shared_ptr<PreparedDiagnosis> diagnosis(py::handle test_type, py::handle method, py::handle limit,
                                                 py::handle confidence, py::handle missing);

private:
    struct Scoring {
        quorvel::engine::TestSetup setup;
        std::shared_ptr<const quorvel::engine::ScoreForm> form;
    };
    struct Kept {
        quorvel::engine::Statistic statistic;
        quorvel::engine::DiagnoseMethod method;
        quorvel::engine::MissingMode missing;
        double limit, confidence;
        std::shared_ptr<PreparedDiagnosis> prepared;
    };

    py::object model_;
    std::int64_t K_ = 0, lags_ = 0;
    numeric::Index variables_ = 0;
    std::array<Scoring, 3> scoring_;
    std::shared_ptr<KeptPool> pool_ = std::make_shared<KeptPool>();
    std::vector<Kept> diagnoses_;
};

// The prepared model behind `obj`, or null when it is not one.
PreparedModel* prepared_model(py::handle obj);

}  // namespace quorvel::python::engine
