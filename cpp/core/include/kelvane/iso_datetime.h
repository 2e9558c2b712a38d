// Strict readers for the canonical ASCII forms of ISO-like date texts
// ("2024-03-15", "2024-03-15 09", "2024-03-15 09:30", "2024-03-15 09:30:00").
//
// They accept only texts that the interpreter's strptime would read with the
// matching layout to the same value, so a caller can take their answer as is
// and hand every other text (other widths, blanks, non-ASCII digits, invalid
// dates) to strptime itself for the exact result or error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kelvane {

/// A naive calendar date-time; fields absent from a layout are zero.
struct CivilDateTime {
    int year = 0, month = 0, day = 0;
    int hour = 0, minute = 0, second = 0;
};

/// Calendar-date order (year, month, day), times ignored.
inline bool date_less_equal(const CivilDateTime &a, const CivilDateTime &b) {
    if (a.year != b.year) return a.year < b.year;
    if (a.month != b.month) return a.month < b.month;
    return a.day <= b.day;
}

/// True for a valid proleptic Gregorian date with year 1..9999.
bool is_valid_date(int year, int month, int day);

/// "YYYY-MM-DD" exactly (ASCII digits, valid date), else nullopt.
std::optional<CivilDateTime> parse_canonical_date(std::string_view text);

/// One of "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DD HH:MM", "YYYY-MM-DD HH" and
/// "YYYY-MM-DD" with two-digit fields, single blank, valid date and time
/// (hour < 24, minute and second < 60), else nullopt.
std::optional<CivilDateTime> parse_canonical_datetime(std::string_view text);

/// The date part of a day-file name as the store names it: the last 14
/// characters of the name (all of it when shorter) with every ".csv" removed,
/// read as "YYYY-MM-DD".  nullopt when that piece is not canonical or when the
/// last 14 bytes are not all ASCII (they are then not the last 14 characters);
/// the caller then reads the name the slow way.
std::optional<CivilDateTime> day_file_date(std::string_view utf8_name);

/// Removes every non-overlapping occurrence of `what`, left to right, in one
/// pass (the interpreter's str.replace(what, "")).
std::string remove_all(std::string_view text, std::string_view what);

}  // namespace kelvane
