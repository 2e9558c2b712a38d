// The long bar table of a request built straight from the parsed day files.
//
// Per ticker, the steps after loading (sort by bar time, to_datetime, dropna,
// renumbering, roll adjustment, label column) are done on the parsed columns
// when their result is certain: the bar-time texts are already in order and
// all in one canonical layout, and every column is int64, float64 or text.
// The tickers are then stacked and renamed in one table construction with
// the columns, column order, dtypes and row labels that pd.concat and rename
// give.  Anything else is left to the pandas steps.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "bar_times.h"
#include "native_loader.h"

namespace kelvane {

/// One ticker's finished rows (after dropna, renumbering and rolls), kept as
/// the parsed files plus which of their rows remain (copied only once, into
/// the result's arrays).
struct NativeTickerBars {
    nanobind::object ticker;             ///< the requested text (label column)
    std::vector<csv::Table> tables;      ///< the parsed files (rows within the bounds)
    std::vector<StackedColumn> columns;  ///< file column order; parts point into `tables`
    std::size_t time_index = 0;          ///< which of `columns` is the bar time
    std::vector<std::uint8_t> keep;      ///< per row of `tables`; empty: every row kept
    std::size_t rows = 0;                ///< rows kept
    std::vector<std::int64_t> ticks;     ///< kept rows' bar times in `time_dtype` ticks
    nanobind::object time_dtype;         ///< dtype pd.to_datetime gives them
    /// Roll-adjusted price columns (float64, kept rows), by index in `columns`.
    std::vector<std::pair<std::size_t, std::vector<double>>> adjusted;
};

/// The ticker's rows from its parsed (filtered, single-header) day files, or
/// nullopt when the pandas steps must run; on success the tables are moved
/// out of `tables`.  Call with the GIL held.
std::optional<NativeTickerBars> prepare_ticker_bars(const LoaderContext &context,
                                                    std::vector<csv::Table> &tables,
                                                    nanobind::handle ticker,
                                                    TimeResolutions &resolutions);

/// pd.concat of the tickers' tables (each with its `generic_ticker` column)
/// renamed with `renames`; nullopt when the stacking's result is not certain
/// (column types or time resolutions differing between tickers, names that
/// collide after renaming).  Call with the GIL held.
std::optional<nanobind::object> assemble_long_table(const LoaderContext &context,
                                                    const std::vector<NativeTickerBars> &tickers,
                                                    nanobind::dict renames);

}  // namespace kelvane
