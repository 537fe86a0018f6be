#pragma once
// Dynamic models: each row carries its previous rows, and the lag count that captures the
// process's linear dynamics.
#include <string>
#include <vector>

#include "quorvel/platform/numeric/linalg.hpp"

namespace quorvel::training {

using numeric::Index;
using numeric::Matrix;
using numeric::Vector;

// Rows lags .. n-1 of `data`, each followed by its `lags` previous rows: row i of the result
// is [x(i+lags), x(i+lags-1), ..., x(i)], so its first m columns are the current values.
// ValueError when no row is left.
Matrix augment(const Matrix& data, Index lags);

// The names of the augmented columns: the point itself, then "name(t-1)", "name(t-2)", ...
std::vector<std::string> augmented_names(const std::vector<std::string>& names, Index lags);

// A component of the augmented correlation matrix is a linear relation when its eigenvalue is
// below this share of the average eigenvalue (1).
inline constexpr double kRelationShare = 0.01;

// The lag counts tried by the search.
inline constexpr Index kMaxAutoLags = 10;

struct LagSearch {
    Index lags = 0;
    std::vector<Index> relations;      // per lag count tried: linear relations of the augmented data
    std::vector<Index> new_relations;  // the relations not explained by those of fewer lags
};

// The rule of Ku, Storer and Georgakis (1995): for l = 0, 1, ... count the relations r(l) of
// the data with l lags and the new ones, r_new(l) = r(l) - sum over i < l of (l - i + 1) r_new(i)
// (a relation found with i lags appears l - i + 1 times with l lags). The search stops at the
// first l >= 1 without a new relation, and l - 1 lags are enough. It goes no further than
// kMaxAutoLags, nor than leaves twice as many rows as augmented columns. Every column must have
// some spread. ValueError when even one lag leaves too few rows.
LagSearch choose_lags(const Matrix& data);

}  // namespace quorvel::training
