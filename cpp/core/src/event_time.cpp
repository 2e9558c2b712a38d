/*
 * Helpers for event timestamps. They list the calendar years between two bounds, flip a UTC offset
 * sign and cut an offset string at its sign and colon characters. They also test whether a piece
 * is whitespace only and measure how far a time lies from a whole minute. The functions share no
 * state and can be called in any order.
 */
#include "kelvane/event_time.h"

namespace kelvane {

std::vector<std::int64_t> calendar_years(std::int64_t first, std::int64_t last) {
    std::vector<std::int64_t> years;
    // When last is not above first, whether the bounds are equal or reversed, the result is just
    // {last}; e.g. (2021, 2019) gives {2019}.
    if (last > first) {
        years.reserve(static_cast<std::size_t>(last - first + 1));
        for (std::int64_t year = first; year <= last; ++year) years.push_back(year);
    } else {
        years.push_back(last);
    }
    return years;
}

char invert_sign(char sign) {
    if (sign == '-') return '+';
    if (sign == '+') return '-';
    // Any other character gives 0, the value split_utc_offset tests for when no sign has been seen
    // yet.
    return 0;
}

UtcOffsetPieces split_utc_offset(std::string_view text) {
    // The three cut characters are ASCII, so cutting UTF-8 bytes never splits
    // a multi-byte character.
    UtcOffsetPieces out;
    std::string current;
    for (char c : text) {
        if (c == '-' || c == '+' || c == ':') {
            // Only the first '+' or '-' becomes the sign; a colon cuts but never counts as a sign.
            if (out.sign == 0 && c != ':') out.sign = c;
            // Each cut ends a piece, so pieces ends up one entry longer than cuts: "-05:30" gives
            // pieces {"", "05", "30"} and cuts {'-', ':'}.
            out.pieces.push_back(std::move(current));
            out.cuts.push_back(c);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    out.pieces.push_back(std::move(current));
    return out;
}

bool minute_piece_is_blank(std::string_view piece) {
    // An empty piece counts as blank.
    for (char c : piece) {
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') return false;
    }
    return true;
}

MinuteShift minute_shift(std::int64_t second, std::int64_t microsecond, std::int64_t nanosecond,
                         bool round_down) {
    constexpr std::int64_t kMinute = 60'000'000'000;
    // Nanoseconds past the minute; e.g. 30 s, 250 µs, 0 ns gives 30,000,250,000.
    const std::int64_t past_minute = second * 1'000'000'000 + microsecond * 1'000 + nanosecond;
    MinuteShift shift;
    if (past_minute == 0) return shift;
    shift.unchanged = false;
    // Rounding down steps back by that amount, rounding up steps forward by the rest of the
    // minute: 20 s past gives -20e9 or +40e9 ns.
    shift.nanoseconds = round_down ? -past_minute : kMinute - past_minute;
    return shift;
}

}  // namespace kelvane
