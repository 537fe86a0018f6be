/*
 * Builds the lagged rows of a dynamic model and finds how many lags it needs. choose_lags tries
 * lag counts from 0 up: it augments the data, has count_relations count the small correlation
 * eigenvalues, and nets off the relations that fewer lags already explain.
 */
#include "quorvel/training/lags.hpp"

#include "quorvel/platform/numeric/errors.hpp"
#include "quorvel/training/select.hpp"

namespace quorvel::training {

Matrix augment(const Matrix& data, Index lags) {
    const Index n = data.rows(), m = data.cols();
    if (lags < 0) throw ArgumentError("lags", "lags must be 0 or more, got " + std::to_string(lags));
    if (n <= lags)
        throw ValueError("lags = " + std::to_string(lags) + " needs more than " + std::to_string(lags) +
                         " rows, got " + std::to_string(n));
    Matrix out(n - lags, m * (lags + 1));
    for (Index d = 0; d <= lags; ++d) out.middleCols(d * m, m) = data.middleRows(lags - d, n - lags);
    return out;
}

std::vector<std::string> augmented_names(const std::vector<std::string>& names, Index lags) {
    std::vector<std::string> out = names;
    for (Index d = 1; d <= lags; ++d)
        for (const std::string& name : names) out.push_back(name + "(t-" + std::to_string(d) + ")");
    return out;
}

namespace {

// A correlation matrix's eigenvalues average 1, so the share is compared with them directly.
Index count_relations(const Matrix& x) {
    const Vector lambda = correlation_eigenvalues(x);
    return (lambda.array() < kRelationShare).count();
}

}  // namespace

LagSearch choose_lags(const Matrix& data) {
    const Index n = data.rows(), m = data.cols();
    // rows left with l lags against the augmented columns
    auto fits = [&](Index l) { return n - l >= 2 * m * (l + 1); };
    if (m < 2) throw ValueError("lags='auto' needs at least 2 columns (variables), got " + std::to_string(m));
    if (!fits(1))
        throw ValueError("lags='auto' needs at least " + std::to_string(4 * m + 1) + " rows for " +
                         std::to_string(m) + " variables (twice as many rows as columns with one lag), got " +
                         std::to_string(n));
    LagSearch s;
    for (Index l = 0; l <= kMaxAutoLags && fits(l); ++l) {
        const Index r = count_relations(l == 0 ? data : augment(data, l));
        Index fresh = r;
        // With relations r = 1 at l = 0 and r = 2 at l = 1, fresh = 2 - 2 * 1 = 0: the second is
        // the first one shifted a row, and 0 lags are returned.
        for (Index i = 0; i < l; ++i) fresh -= (l - i + 1) * s.new_relations[static_cast<std::size_t>(i)];
        s.relations.push_back(r);
        s.new_relations.push_back(fresh);
        // Stands as the answer when the loop runs out of lags or rows while relations are still
        // being found.
        s.lags = l;
        if (l >= 1 && fresh <= 0) {
            s.lags = l - 1;
            return s;
        }
    }
    return s;
}

}  // namespace quorvel::training
