/*
 * Aligns per-ticker row blocks onto one shared sorted time axis and averages a measure per column
 * at each time. The constructor merges each block's distinct times into times_ and maps every
 * input row to its time index in row_time_. It also counts rows per (column, time) cell in
 * counts_. fill_means walks the blocks in the same order, so its running row number matches
 * row_time_.
 */
#include <kelvane/wide_table.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>

namespace kelvane {

namespace {

// Distinct values of one block, ascending (blocks are usually sorted already).
std::vector<std::int64_t> distinct_sorted(const std::int64_t *first, std::size_t n) {
    std::vector<std::int64_t> values(first, first + n);
    // The sort is skipped when the block is already in order; unique then drops adjacent
    // duplicates.
    if (!std::is_sorted(values.begin(), values.end())) std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
    return values;
}

// Union of sorted distinct runs, merged pairwise so each value is copied
// about log2(runs) times.
std::vector<std::int64_t> merge_distinct(std::vector<std::vector<std::int64_t>> runs) {
    if (runs.empty()) return {};
    while (runs.size() > 1) {
        std::vector<std::vector<std::int64_t>> next;
        // Runs pair up 0-1, 2-3 and so on, and an odd last run passes to the next round unchanged;
        // five runs take three rounds.
        for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
            std::vector<std::int64_t> merged;
            merged.reserve(runs[i].size() + runs[i + 1].size());
            // Both inputs are sorted and distinct, so set_union keeps a shared value once.
            std::set_union(runs[i].begin(), runs[i].end(), runs[i + 1].begin(), runs[i + 1].end(),
                           std::back_inserter(merged));
            next.push_back(std::move(merged));
        }
        if (runs.size() % 2) next.push_back(std::move(runs.back()));
        runs = std::move(next);
    }
    return std::move(runs.front());
}

}  // namespace

WideGrid::WideGrid(std::vector<TickerBlock> blocks, std::size_t columns)
    : blocks_(std::move(blocks)), columns_(columns) {
    std::size_t total = 0;
    for (const auto &block : blocks_) {
        if (block.column >= columns) throw std::invalid_argument("block column out of range");
        total += block.rows;
    }
    // row_time_ and counts_ hold 32-bit values, so the row total must fit that type.
    if (total > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("too many rows for the wide table");

    std::vector<std::vector<std::int64_t>> runs;
    for (const auto &block : blocks_) runs.push_back(distinct_sorted(block.times, block.rows));
    times_ = merge_distinct(std::move(runs));
    const std::size_t n_times = times_.size();

    // Time index of every row.  Rows of a block mostly come in time order, so
    // the search starts at the previous row's position and steps forward.
    row_time_.resize(total);
    // counts_ is a columns × n_times matrix, and blocks sharing a column add into the same
    // counters.
    counts_.assign(columns * n_times, 0);
    std::size_t row = 0;
    for (const auto &block : blocks_) {
        std::size_t pos = 0;
        std::uint32_t *count = counts_.data() + block.column * n_times;
        for (std::size_t i = 0; i < block.rows; ++i, ++row) {
            const std::int64_t t = block.times[i];
            // pos carries over from the previous row of this block; up to four forward steps are
            // tried before a binary search, which also covers times going backwards.
            if (times_[pos] != t) {
                std::size_t step = 0;
                while (times_[pos] < t && step < 4 && pos + 1 < n_times) {
                    ++pos;
                    ++step;
                }
                if (times_[pos] != t) {
                    // t came from a block, so it is in times_ and lower_bound lands on it exactly.
                    auto it = std::lower_bound(times_.begin(), times_.end(), t);
                    pos = static_cast<std::size_t>(it - times_.begin());
                }
            }
            row_time_[row] = static_cast<std::uint32_t>(pos);
            ++count[pos];
        }
    }
}

bool WideGrid::has_missing(std::size_t m) const {
    for (const auto &block : blocks_) {
        // at() throws std::out_of_range for a measure index the block lacks; a null f64 marks an
        // integer measure, which holds no NaN.
        const double *values = block.measures.at(m).f64;
        if (!values) continue;  // integers
        for (std::size_t i = 0; i < block.rows; ++i)
            if (std::isnan(values[i])) return true;
    }
    return false;
}

bool WideGrid::fill_means(std::size_t m, double *out, std::size_t stride) const {
    const std::size_t n_times = times_.size();
    // out holds one strip of n_times sums per column, stride apart; the strips start at zero and
    // are turned into means in place.
    for (std::size_t c = 0; c < columns_; ++c) std::fill_n(out + c * stride, n_times, 0.0);
    std::vector<double> compensation(columns_ * n_times, 0.0);

    // Kahan-compensated sums in row order, as pandas' grouped mean forms them.
    std::size_t row = 0;
    for (const auto &block : blocks_) {
        const MeasureColumn &measure = block.measures.at(m);
        double *sum = out + block.column * stride;
        double *comp = compensation.data() + block.column * n_times;
        for (std::size_t i = 0; i < block.rows; ++i, ++row) {
            const double value = measure.f64 ? measure.f64[i] : static_cast<double>(measure.i64[i]);
            const std::uint32_t k = row_time_[row];
            // Kahan step: comp[k] keeps the low-order part lost when adding into sum[k] and is
            // taken off the next value of that cell.
            const double y = value - comp[k];
            const double t = sum[k] + y;
            comp[k] = t - sum[k] - y;
            // An infinite value gives t - sum - y = NaN; resetting comp leaves the sum at the
            // infinity instead of NaN.
            if (std::isnan(comp[k])) comp[k] = 0.0;  // an infinite value
            sum[k] = t;
        }
    }

    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t c = 0; c < columns_; ++c) {
        double *cell = out + c * stride;
        const std::uint32_t *count = counts_.data() + c * n_times;
        for (std::size_t k = 0; k < n_times; ++k) {
            // A time with no rows in this column gets NaN.
            if (count[k] == 0) {
                cell[k] = nan;
                continue;
            }
            const double mean = cell[k] / static_cast<double>(count[k]);
            // A NaN mean, from a NaN input or +inf and -inf in one cell, returns false at once,
            // with out left part means and part sums.
            if (std::isnan(mean)) return false;
            cell[k] = mean;
        }
    }
    return true;
}

}  // namespace kelvane
