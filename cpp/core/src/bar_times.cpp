/*
 * Turns a column of canonical date-time texts, all of one width, into integer ticks counted from
 * 1970-01-01 00:00:00, and tests whether texts are in non-decreasing byte order; a single text
 * outside the strict form makes the whole column nullopt.
 */
#include <kelvane/bar_times.h>
#include <kelvane/iso_datetime.h>

namespace kelvane {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(int year, int month, int day) {
    // Counts years from March so the leap day ends the year; e.g. 1970-01-01 becomes year 1969,
    // day 306 of era 4, and the total minus 719468 is 0.
    year -= month <= 2;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const std::int64_t year_of_era = year - era * 400;
    const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    return era * 146097 + day_of_era - 719468;
}

}  // namespace

bool texts_non_decreasing(const std::vector<std::string_view> &texts) {
    for (std::size_t i = 1; i < texts.size(); ++i)
        if (texts[i] < texts[i - 1]) return false;
    return true;
}

std::optional<std::vector<std::int64_t>> canonical_times_to_ticks(
    const std::vector<std::string_view> &texts, std::int64_t ticks_per_second) {
    if (texts.empty()) return std::nullopt;
    const std::size_t width = texts.front().size();
    // Only the full date-time and bare date layouts; every later text must have the first's width.
    if (width != 19 && width != 10) return std::nullopt;
    std::vector<std::int64_t> ticks(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (texts[i].size() != width) return std::nullopt;
        auto t = parse_canonical_datetime(texts[i]);
        // Any year outside 1900..2200 refuses the whole column.
        if (!t || t->year < 1900 || t->year > 2200) return std::nullopt;
        const std::int64_t seconds = days_from_civil(t->year, t->month, t->day) * 86400 +
                                     t->hour * 3600 + t->minute * 60 + t->second;
        ticks[i] = seconds * ticks_per_second;
    }
    return ticks;
}

}  // namespace kelvane
