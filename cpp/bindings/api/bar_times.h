// Shortcuts for two per-ticker steps of the query on the bar-time column,
// each taken only when its result is certain to equal the pandas step:
// skipping `sort_values` when the texts are already in order, and converting
// canonical texts natively in place of `pd.to_datetime`.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

namespace kelvane {

/// True when `texts` (a column of plain texts without missing values, object
/// or pyarrow-backed str) is already in ascending text order; false when it
/// is not or when that cannot be told cheaply.  Call with the GIL held.
bool texts_in_order(nanobind::handle texts);

/// The resolution pd.to_datetime gives each canonical layout, learnt from
/// the first column of that layout converted in a request (pandas picks it
/// from the layout, not from the values).
struct TimeResolutions {
    nanobind::object dtype[2];  ///< by layout: date and time, date only
    std::int64_t per_second[2] = {0, 0};
};

/// `pd.to_datetime(texts)` as a numpy datetime64 array of the same values and
/// resolution, for columns whose texts all have one canonical layout
/// ("YYYY-MM-DD HH:MM:SS" or "YYYY-MM-DD"); nullopt otherwise.  With
/// `resolutions`, a layout already seen in the request is not probed again
/// with pandas.  Call with the GIL held.
std::optional<nanobind::object> to_datetime_direct(nanobind::handle texts,
                                                   TimeResolutions *resolutions = nullptr);

}  // namespace kelvane
