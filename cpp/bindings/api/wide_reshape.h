// Direct reshaping of the long bar table into the query's wide table.
//
// Equals the pandas steps
//     melted = bars.melt(id_vars=[DATE, ID, ...], value_vars=measures,
//                        var_name="FLDS", value_name="ActualValue")
//     table = melted.pivot_table(index=["FLDS", "DATE"], columns="ID",
//                                values="ActualValue")
//     table.reindex(index=measures, level=0).loc[flds, :]
// in labels (level values, dtypes, names, order), dtypes and values, without
// building the melted table: the grouping, the means of duplicate bars and the
// placement of the cells are done by the C++ core with the GIL released.
// Whenever the long table holds anything this does not cover exactly (a
// missing or non-numeric measure column, missing values, times that are not
// naive datetime64, tickers that are not plain texts, repeated column names,
// no rows), it returns nullopt and the caller takes the pandas steps.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace kelvane {

/// One requested ticker's share of the long table: `rows` consecutive rows
/// whose ID is `ticker`, in the order the tables were stacked.
struct TickerRows {
    nanobind::object ticker;
    std::size_t rows;
};

/// The wide table, or nullopt when the pandas steps must build it.  `bars` is
/// the long table (renamed columns), `blocks` lists its per-ticker runs in row
/// order.  Call with the GIL held.
std::optional<nanobind::object> reshape_wide_direct(nanobind::handle bars,
                                                    nanobind::handle measures,
                                                    nanobind::handle flds,
                                                    const std::vector<TickerRows> &blocks);

/// Per-ticker tables that do not carry their label column yet: each would get
/// the column `column` (last, holding its ticker, with the dtype `dtype` that
/// assigning a ticker text gives) before being stacked.
struct UnlabelledTables {
    const char *column;
    nanobind::object dtype;
};

/// The same from the per-ticker tables before they are stacked (a list,
/// `blocks[i]` describing `tables[i]`) and the rename map of the stacking
/// step, without stacking them.  The tables may differ in the columns the
/// reshaping does not read (a contract column in one ticker only, say); the
/// date, ID and measure columns must be in every table with one dtype
/// (stacking would keep them as they are), else nullopt, as for column names
/// that the stacking and renaming would repeat.  With `unlabelled`, the
/// tables lack their label column (see above).  Call with the GIL held.
std::optional<nanobind::object> reshape_wide_from_tables(
    nanobind::handle tables, nanobind::handle rename, nanobind::handle measures,
    nanobind::handle flds, const std::vector<TickerRows> &blocks,
    const UnlabelledTables *unlabelled = nullptr);

}  // namespace kelvane
