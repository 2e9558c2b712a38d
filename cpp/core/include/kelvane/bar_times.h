// Bar-time texts of the local CSV store: order checks and conversion of the
// canonical layouts to ticks since the epoch.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kelvane {

/// True when every text is >= the one before it (byte order, which for UTF-8
/// is the code-point order the interpreter compares texts in).
bool texts_non_decreasing(const std::vector<std::string_view> &texts);

/// Ticks since 1970-01-01 00:00:00 (`ticks_per_second` per second) of texts
/// that are all "YYYY-MM-DD HH:MM:SS" or all "YYYY-MM-DD" (midnight), with
/// valid dates and times and years 1900..2200 (inside every resolution's
/// range).  nullopt when any text is outside that, so that the caller can
/// convert them the general way.
std::optional<std::vector<std::int64_t>> canonical_times_to_ticks(
    const std::vector<std::string_view> &texts, std::int64_t ticks_per_second);

}  // namespace kelvane
