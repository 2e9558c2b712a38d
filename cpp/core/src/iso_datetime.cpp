/*
 * Parses fixed-layout date strings "YYYY-MM-DD" and date-times that add " HH", ":MM" and ":SS"
 * into CivilDateTime, checking separators, digits and calendar ranges. parse_canonical_datetime
 * builds on parse_canonical_date, which relies on read_digits and is_valid_date. day_file_date
 * runs the date parser on the end of a file name after remove_all strips every ".csv".
 */
#include "kelvane/iso_datetime.h"

namespace kelvane {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `width` ASCII digits at `pos`; -1 when any is not a digit.
int read_digits(std::string_view text, std::size_t pos, std::size_t width) {
    // No bounds check here; callers pass positions inside the text and widths of 2 or 4, so the
    // value stays below 10000.
    int value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        char c = text[pos + i];
        if (!is_digit(c)) return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

}  // namespace

bool is_valid_date(int year, int month, int day) {
    // Year 1..9999 is what a four-digit field can hold, less year 0.
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1) return false;
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian rule: 1900 is not a leap year, 2000 is.
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    int limit = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
    return day <= limit;
}

std::optional<CivilDateTime> parse_canonical_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    CivilDateTime out;
    out.year = read_digits(text, 0, 4);
    out.month = read_digits(text, 5, 2);
    out.day = read_digits(text, 8, 2);
    // A non-digit makes read_digits return -1, so "2024-0a-05" fails here.
    if (out.year < 0 || out.month < 0 || out.day < 0) return std::nullopt;
    if (!is_valid_date(out.year, out.month, out.day)) return std::nullopt;
    return out;
}

std::optional<CivilDateTime> parse_canonical_datetime(std::string_view text) {
    // Lengths of the four layouts: 19, 16, 13 and 10 characters.
    std::size_t n = text.size();
    if (n != 19 && n != 16 && n != 13 && n != 10) return std::nullopt;
    auto date = parse_canonical_date(text.substr(0, 10));
    if (!date) return std::nullopt;
    CivilDateTime out = *date;
    // Each longer layout adds a separator and two digits: 13 chars "2024-01-02 09", 16 adds ":30",
    // 19 adds ":00".
    if (n >= 13) {
        if (text[10] != ' ') return std::nullopt;
        out.hour = read_digits(text, 11, 2);
        if (out.hour < 0 || out.hour > 23) return std::nullopt;
    }
    if (n >= 16) {
        if (text[13] != ':') return std::nullopt;
        out.minute = read_digits(text, 14, 2);
        if (out.minute < 0 || out.minute > 59) return std::nullopt;
    }
    if (n == 19) {
        if (text[16] != ':') return std::nullopt;
        out.second = read_digits(text, 17, 2);
        if (out.second < 0 || out.second > 59) return std::nullopt;
    }
    return out;
}

std::string remove_all(std::string_view text, std::string_view what) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        // An empty pattern is treated as no match, so the text is copied whole instead of looping
        // without advancing.
        std::size_t hit = what.empty() ? std::string_view::npos : text.find(what, pos);
        if (hit == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, hit - pos));
        // Matches do not overlap: the search resumes just after the removed pattern.
        pos = hit + what.size();
    }
    return out;
}

std::optional<CivilDateTime> day_file_date(std::string_view utf8_name) {
    std::string_view tail =
        utf8_name.size() > 14 ? utf8_name.substr(utf8_name.size() - 14) : utf8_name;
    // ASCII bytes are whole characters in UTF-8, so 14 ASCII bytes at the end
    // are the last 14 characters; anything else is left to the slow path.
    for (char c : tail)
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    // E.g. "x_2024-01-02.csv" has tail "2024-01-02.csv", which becomes "2024-01-02"; names of 14
    // bytes or fewer are tried whole.
    return parse_canonical_date(remove_all(tail, ".csv"));
}

}  // namespace kelvane
