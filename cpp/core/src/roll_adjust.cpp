/*
 * Back-adjusts a price column at contract rolls. find_roll_rows turns per-row switch flags into
 * the last row of each old contract. plan_rolls takes a close ratio at each of those rows, and
 * apply_rolls scales every row up to each roll by its ratio.
 */
#include "kelvane/roll_adjust.h"

#include <stdexcept>

namespace kelvane {

std::vector<std::size_t> find_roll_rows(const std::uint8_t *switched, std::size_t n) {
    std::vector<std::size_t> rows;
    for (std::size_t r = 1; r < n; ++r)
        if (switched[r]) rows.push_back(r - 1);
    return rows;
}

RollPlan plan_rolls(std::vector<std::size_t> old_last_rows, const double *close, std::size_t n) {
    RollPlan plan;
    plan.factors.reserve(old_last_rows.size());
    for (std::size_t row : old_last_rows) {
        if (row + 1 >= n) throw std::out_of_range("roll row outside the series");
        // Ratio of the first new close to the last old one: 110 / 100 gives 1.1.
        plan.factors.push_back(close[row + 1] / close[row]);
    }
    plan.old_last_rows = std::move(old_last_rows);
    return plan;
}

void apply_rolls(const RollPlan &plan, double *column, std::size_t n) {
    for (std::size_t k = 0; k < plan.old_last_rows.size(); ++k) {
        std::size_t last = plan.old_last_rows[k];
        if (last >= n) throw std::out_of_range("roll row outside the series");
        const double factor = plan.factors[k];
        // Rows before several rolls get each factor in turn, so the factors compound.
        for (std::size_t r = 0; r <= last; ++r) column[r] *= factor;
    }
}

}  // namespace kelvane
