// Back-adjustment of a continuous futures series at its contract rolls.
//
// Rows are numbered 0..n-1 in time order.  A roll sits between row r-1 (the
// old contract's last row) and row r (the new contract's first row) wherever
// the contract code changes; row 0 never starts a roll.  Every price of rows
// 0..r-1 is multiplied by close[r] / close[r-1].  The multiplications are done
// one roll at a time, oldest roll first, exactly like repeated in-place
// column multiplications, so the results agree bit for bit with that order of
// floating-point operations.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane {

/// The rolls of a series, in roll order.
struct RollPlan {
    std::vector<std::size_t> old_last_rows;  ///< last row of the old contract
    std::vector<double> factors;             ///< new first close / old last close
};

/// Rows r > 0 whose contract differs from row r-1's (`switched[r]` nonzero),
/// given as the old contract's last row r-1, ascending.
std::vector<std::size_t> find_roll_rows(const std::uint8_t *switched, std::size_t n);

/// Ratio factors close[r+1] / close[r] for the roll rows r of `find_roll_rows`
/// (IEEE division: a zero old close gives an infinite or NaN factor).
RollPlan plan_rolls(std::vector<std::size_t> old_last_rows, const double *close, std::size_t n);

/// Multiplies column[0..row] by each roll's factor in place, roll by roll.
void apply_rolls(const RollPlan &plan, double *column, std::size_t n);

}  // namespace kelvane
