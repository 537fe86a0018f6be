#pragma once
// Diagnosis of real rows under a stored model: each row's statistic, each variable's
// reconstruction-based contribution (RBC) with its control limit, and on the alarmed rows the
// variables named, with their estimated faults, by the engine's own isolation or by the RBC
// ranking. Prepared once per model; rows are taken a block at a time, so that a caller may
// feed a stream of blocks to the same preparation.
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "quorvel/engine/diagnosis.hpp"
#include "quorvel/engine/missing.hpp"
#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/score.hpp"
#include "quorvel/platform/numeric/column_products.hpp"

namespace quorvel::engine {

enum class DiagnoseMethod { Engine, Rbc };

struct DiagnoseOptions {
    Statistic statistic = Statistic::FAI;
    DiagnoseMethod method = DiagnoseMethod::Engine;
    double limit = 0.0;        // the statistic's control limit
    double confidence = 0.99;  // of the RBC limits
    MissingMode missing = MissingMode::Estimate;  // what a NaN cell does
};

// One block's results, in the caller's storage, row-major, one row per row of the block.
struct DiagnosisRows {
    double* statistic = nullptr;      // N: exactly score_rows' value
    bool* alarm = nullptr;            // N: statistic >= limit
    double* rbc = nullptr;            // N x m
    bool* isolated = nullptr;         // N x m: the named variables, none on rows without an alarm
    double* fault = nullptr;          // N x m: estimated faults, engineering units; 0 where not named
    double* reconstructed = nullptr;  // N: the statistic once the estimated fault is removed
    bool* missing = nullptr;          // N x m, when given: the cells that were NaN
    bool zeroed = false;              // isolated and fault hold zeros already (fresh zeroed storage)
};

class Diagnoser {
public:
    // Reads the model (as score's preparation does, K its own component count) for data of
    // `width` columns: ShapeError when width is not the model's variable count, ValueError for
    // a limit that is not a finite number or a confidence outside (0, 1).
    Diagnoser(ModelSource& model, Index width, std::int64_t K, const DiagnoseOptions& options);
    ~Diagnoser();
    Diagnoser(const Diagnoser&) = delete;
    Diagnoser& operator=(const Diagnoser&) = delete;

    Index variables() const { return setup_.numbel_variable; }
    double limit() const { return setup_.limit_line; }
    // Each variable's RBC limit: the chi-squared(1) quantile at the confidence times
    // (M S M)_ii / M_ii, S the scaled training covariance; 0 where M_ii is 0.
    const Vector& rbc_limit() const { return rbc_limit_; }
    // What the last run found missing.
    const MissingReport& missing_report() const { return report_; }
    // The last run's rows with missing cells, ascending (within its block).
    const std::vector<Index>& holes() const { return holes_; }

    // Diagnoses the rows of `block` (engineering units, the model's columns) into `out`, on the
    // pool; `stop` as RunOptions::stop. ValueError naming the row (counted within the block) and
    // the column of a value that is infinite (or NaN, with MissingMode::Raise). A row with NaN
    // cells is scored as score_missing scores it; its contributions and naming are those of the
    // row with its missing cells filled in by the model's estimate from the observed ones, a
    // missing variable never named, given no fault and no contribution (NaN). One block at a
    // time per object; the results do not depend on the pool's thread count or on how the rows
    // are cut into blocks.
    void run(const DataView& block, const DiagnosisRows& out, platform::WorkerPool& pool,
             const platform::StopCheck& stop = {});

private:
    struct Worker;
    // Everything of a block's rows but the naming: the check of their values, their contributions
    // and alarms (score_rows' block, its rows' statistics q and their M y, ld apart).
    void scored_block(Index begin, Index rows, const double* q, const double* my, Index ld,
                      const DiagnosisRows& out) const;
    // The isolation's factors and tables, built once, when a row first alarms.
    void prepare_naming();
    // The naming of alarmed row i, scaled as y (as the isolation takes it: Y, and its first step), and
    // the residual it leaves (m entries) for its statistic.
    void name_by_engine(Index i, const DiagnosisRows& out, Worker& w, const double* y, const double* Y,
                        const isolation::LarsFirst& first, double* residual) const;
    void name_by_rbc(Index i, const DiagnosisRows& out, Worker& w, const double* y, double* residual) const;
    // A row with missing cells once scored (score_missing's hook).
    void scored_hole(Index i, double q, const double* filled, const bool* observed, const DiagnosisRows& out);
    // Where row i's filled-in values are kept, or nullptr for a row without holes.
    const double* filled_row(Index i) const;
    // The naming of some alarmed rows (no more than a chunk), with their statistics once named.
    void diagnose_rows(std::span<const Index> rows, const DiagnosisRows& out, Worker& w) const;
    // run's stages: the rows with missing cells scored once the block's pass has left them NaN,
    // and the alarmed rows named, shared by the pool's threads.
    void score_holes(const DiagnosisRows& out, platform::WorkerPool& pool, const platform::StopCheck& stop);
    void name_alarmed(const DiagnosisRows& out, platform::WorkerPool& pool, const platform::StopCheck& stop);

    DiagnoseOptions options_;
    TestSetup setup_;
    Matrix M_;              // the statistic's own matrix
    Vector diag_;           // its diagonal
    Vector inv_diag_;       // 1 / diag_, 0 where diag_ is 0
    Vector rbc_limit_;
    std::shared_ptr<const ScoreForm> form_;  // the statistic's factors for the block products, once
    // The last run's rows with missing cells (ascending), each one's filled-in scaled row and its
    // statistic as a complete row, and what was found.
    std::vector<Index> holes_;
    std::vector<double> filled_, filled_q_;
    MissingReport report_;
    Deferred<std::vector<Index>> lock_;  // nothing locked
    Deferred<long> K_;
    // From here on, built by prepare_naming (T2's factors at once: its M is theirs)
    std::unique_ptr<isolation::LarsFactors> factors_;
    std::unique_ptr<Diagnosis> diagnosis_;
    std::unique_ptr<numeric::ColumnProducts> x_;  // X of X^T X = M, for the reconstructed statistics
    std::unique_ptr<numeric::ColumnProducts> M_products_;  // the isolation's M and D, for its first step
    std::unique_ptr<numeric::ColumnProducts> D_products_;
    std::vector<std::unique_ptr<Worker>> workers_;  // the naming's scratch, one per worker
};

}  // namespace quorvel::engine
