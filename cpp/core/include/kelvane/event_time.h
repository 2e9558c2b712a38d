// Pure helpers behind the query-service module's date and time functions:
// the calendar years of a range, reading a UTC-offset text such as
// "GMT-05:00", and rounding a time stamp to its whole minute.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

/// Every year from `first` to `last`, both included, when `last` > `first`;
/// otherwise the single year `last`.
std::vector<std::int64_t> calendar_years(std::int64_t first, std::int64_t last);

/// "+" for "-", "-" for "+", and 0 for any other character.
char invert_sign(char sign);

/// A UTC-offset text cut at every "-", "+" and ":" (as a regular-expression
/// split on those three characters does), with its first sign.
struct UtcOffsetPieces {
    char sign = 0;                    ///< first "+" or "-" of the text; 0 when there is none
    std::vector<std::string> pieces;  ///< the texts between the cuts, empty ones included
    std::vector<char> cuts;           ///< cuts[i] separates pieces[i] and pieces[i + 1]
};
UtcOffsetPieces split_utc_offset(std::string_view text);

/// True when the minute piece of an offset says nothing: absent, empty or
/// only ASCII blanks ("GMT+05:" and "GMT+05" both mean whole hours).
bool minute_piece_is_blank(std::string_view piece);

/// How far a time stamp moves to reach a whole minute.
struct MinuteShift {
    bool unchanged = true;         ///< already on a whole minute
    std::int64_t nanoseconds = 0;  ///< signed distance to add (a multiple of 1000 when no ns part)
};

/// Distance from a time with the given sub-minute fields to the start of its
/// minute (`round_down`) or of the next minute.  A time on a whole minute
/// stays where it is in both modes.  Fields must be second 0..60 (a leap
/// second counts as 60), microsecond 0..999999, nanosecond 0..999.
MinuteShift minute_shift(std::int64_t second, std::int64_t microsecond, std::int64_t nanosecond,
                         bool round_down);

}  // namespace kelvane
