#pragma once
// The monitoring statistic of every row of some data under a stored model, without any
// fault simulation: the model's own scaling and the engine's factors of that statistic.
#include <cstdint>
#include <functional>
#include <memory>

#include "quorvel/platform/parallel.hpp"
#include "quorvel/engine/setup.hpp"

namespace quorvel::engine {

// The preparation for scoring `data` (engineering units, as many columns as the model has
// variables) with k retained components: steps 4 to 9 of the engine's own. ShapeError when
// the widths disagree; otherwise the preparation's errors (a missing member, a factor that
// does not exist) as the engine raises them. Reads the model; `data` must outlive the result.
// `factors` as prepare_statistics takes it: the tested statistic's (enough for its isolation), or
// none (enough for score_rows).
TestSetup prepare_score(ModelSource& model, const DataView& data, Statistic statistic, std::int64_t k,
                        Factors factors = Factors::Tested);

// One value per row, in parallel over the rows; reads nothing but the setup.
Vector score_rows(const TestSetup& s, platform::WorkerPool& pool);

// Called for each block of rows scored together, on the worker that scored it: rows begin to
// begin + rows - 1, their statistics q, and each one's M y (the statistic's matrix times the scaled
// row, from which q = y^T M y is formed) at my + i * ld for the block's row i.
using ScoredBlock = std::function<void(Index begin, Index rows, const double* q, const double* my, Index ld)>;

// The same into `out` (N entries), handing each block to `each` when given. `stop` as
// RunOptions::stop: its stop (platform::Stopped), or an exception from `each`, ends the run.
void score_rows(const TestSetup& s, platform::WorkerPool& pool, double* out, const ScoredBlock& each = {},
                const platform::StopCheck& stop = {});

// How a setup's statistic is formed for blocks of rows: its factors laid out for the wide
// products, built once per model. `with_my` when rows are to be handed on with their M y;
// `fai` the combined index's reconstruction_matrix when the caller has formed it already (the
// form of that statistic is formed from it).
struct ScoreForm;
std::shared_ptr<const ScoreForm> prepare_form(const TestSetup& s, bool with_my, const Matrix* fai = nullptr);

// score_rows on a form prepared from the same model (`each` needs one prepared with_my).
void score_rows(const TestSetup& s, const ScoreForm& form, platform::WorkerPool& pool, double* out,
                const ScoredBlock& each = {}, const platform::StopCheck& stop = {});

}  // namespace quorvel::engine
