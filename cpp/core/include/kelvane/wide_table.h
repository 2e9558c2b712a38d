// The wide (field, date) x ticker table of a long bar table, built directly.
//
// The long table is a sequence of blocks, one per requested ticker, each a run
// of rows with one bar time per row.  The wide table has one row
// per (field, distinct bar time), times ascending, and one column per distinct
// ticker; a cell holds the mean of the ticker's values at that time (several
// rows of one ticker may share a time) or NaN where the ticker has no bar.
//
// Means are computed as pandas' grouped mean does on float64: a Kahan-
// compensated sum over the group's rows in row order, starting from 0.0, the
// compensation reset to 0 when it becomes NaN (an infinite value), then one
// division by the row count.  So a lone -0.0 comes out as +0.0, and groups of
// three or more rows can differ from a plain sum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kelvane {

/// One measure column of the long table: exactly one of the pointers is set.
/// Integer values are converted to float64 (round to nearest) first.
struct MeasureColumn {
    const double *f64 = nullptr;
    const std::int64_t *i64 = nullptr;
};

/// A run of long-table rows that belong to one ticker, with the memory of its
/// bar times and measure columns (each pointing at the run's first row).
struct TickerBlock {
    std::size_t rows = 0;    ///< number of rows in the run
    std::size_t column = 0;  ///< the ticker's column in the wide table
    const std::int64_t *times = nullptr;
    std::vector<MeasureColumn> measures;  ///< in measure-list order
};

class WideGrid {
  public:
    /// Sorts out the distinct times and the group of every row; rows count in
    /// block order.
    WideGrid(std::vector<TickerBlock> blocks, std::size_t columns);

    /// Distinct times, ascending.
    const std::vector<std::int64_t> &times() const { return times_; }
    std::size_t columns() const { return columns_; }
    std::size_t rows() const { return row_time_.size(); }

    /// True when measure `m` holds a NaN in any row.
    bool has_missing(std::size_t m) const;

    /// Writes the means of measure `m` into out[column * stride + time index]
    /// (NaN where a ticker has no bar at a time).  Returns false, leaving
    /// `out` unspecified, when some group's mean is NaN (NaN inputs, or +inf
    /// and -inf in one group): pandas drops such groups, which changes the
    /// table's shape.
    bool fill_means(std::size_t m, double *out, std::size_t stride) const;

  private:
    std::vector<std::int64_t> times_;      // distinct, ascending
    std::vector<std::uint32_t> row_time_;  // per row: index into times_
    std::vector<std::uint32_t> counts_;    // per (column, time): rows in the group
    std::vector<TickerBlock> blocks_;
    std::size_t columns_;
};

}  // namespace kelvane
