/*
 * Splits row numbers into contiguous blocks and copies out either one block or the rows around it.
 * The constructor stores only the two counts, and block bounds are recomputed from them. Each
 * block ends where the next begins, so every row falls in exactly one block.
 */
#include "quorvel/training/folds.hpp"

#include <algorithm>

#include "quorvel/platform/numeric/errors.hpp"

namespace quorvel::training {

Folds::Folds(Index rows, Index folds, const std::string& what) : rows_(rows), folds_(folds) {
    if (folds < 2) throw ValueError(what + " needs folds of 2 or more, got " + std::to_string(folds));
    if (folds > rows / 2)  // written so that no count overflows
        throw ValueError(what + " with " + std::to_string(folds) + " folds needs at least 2 rows per fold, got " +
                         std::to_string(rows) + " rows");
}

// Blocks can differ by one row: 10 rows in 3 folds have bounds 0, 3, 6 and 10, so the largest
// holds 4 and this returns 6.
Index Folds::smallest_training() const {
    Index largest = 0;
    for (Index f = 0; f < folds_; ++f) largest = std::max(largest, end(f) - begin(f));
    return rows_ - largest;
}

// `data` must have rows_ rows, since the bottom part is counted from its end. The first or last
// block leaves one part empty.
Matrix Folds::training(const Matrix& data, Index f) const {
    const Index b = begin(f), e = end(f);
    Matrix out(rows_ - (e - b), data.cols());
    out.topRows(b) = data.topRows(b);
    out.bottomRows(rows_ - e) = data.bottomRows(rows_ - e);
    return out;
}

Matrix Folds::held_out(const Matrix& data, Index f) const { return data.middleRows(begin(f), end(f) - begin(f)); }

}  // namespace quorvel::training
