// libFuzzer target: the date and time readers of the core library
// (iso_datetime.h, event_time.h, bar_times.h) on arbitrary text.
//
// Besides memory and UB errors, it checks what callers rely on:
//   - an accepted canonical date/date-time is written back to the very same
//     text (so nothing but the canonical layouts is accepted), with valid
//     fields;
//   - day_file_date agrees with parse_canonical_date on the piece it reads;
//   - remove_all leaves no piece it should have removed at the cut points
//     and never grows the text;
//   - split_utc_offset's pieces and cuts put back together give the text;
//   - minute_shift lands on the start of the value's minute or of the next;
//   - canonical_times_to_ticks is monotone in the texts it converts.
#include <kelvane/bar_times.h>
#include <kelvane/event_time.h>
#include <kelvane/iso_datetime.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::string format(const kelvane::CivilDateTime &t, std::size_t width) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    return std::string(buffer, width);
}

void check_fields(const kelvane::CivilDateTime &t) {
    check(kelvane::is_valid_date(t.year, t.month, t.day), "accepted an invalid date");
    check(t.hour >= 0 && t.hour < 24 && t.minute >= 0 && t.minute < 60 && t.second >= 0 &&
              t.second < 60,
          "accepted an invalid time");
}

void dates(std::string_view text) {
    if (auto d = kelvane::parse_canonical_date(text)) {
        check_fields(*d);
        check(format(*d, 10) == text, "date does not write back to its text");
        check(d->hour == 0 && d->minute == 0 && d->second == 0, "date with a time");
    }
    if (auto t = kelvane::parse_canonical_datetime(text)) {
        check_fields(*t);
        check(format(*t, text.size()) == text, "date-time does not write back to its text");
    }
    // Date order is consistent with the text order of canonical dates.
    if (text.size() >= 20) {
        auto a = kelvane::parse_canonical_date(text.substr(0, 10));
        auto b = kelvane::parse_canonical_date(text.substr(10, 10));
        if (a && b)
            check(kelvane::date_less_equal(*a, *b) == (text.substr(0, 10) <= text.substr(10, 10)),
                  "date order differs from text order");
    }

    auto file_date = kelvane::day_file_date(text);
    std::string_view tail = text.size() > 14 ? text.substr(text.size() - 14) : text;
    bool ascii = true;
    for (char c : tail) ascii &= static_cast<unsigned char>(c) < 0x80;
    auto expected =
        ascii ? kelvane::parse_canonical_date(kelvane::remove_all(tail, ".csv")) : std::nullopt;
    check(file_date.has_value() == expected.has_value(), "day_file_date verdict");
    if (file_date) check(format(*file_date, 10) == format(*expected, 10), "day_file_date value");
}

void removal(std::string_view text) {
    // The needle is the text's first few bytes (up to 4), the haystack the rest.
    std::size_t n = text.empty() ? 0 : (static_cast<unsigned char>(text[0]) % 5);
    if (n >= text.size()) return;
    std::string_view what = text.substr(1, n), rest = text.substr(1 + n);
    std::string out = kelvane::remove_all(rest, what);
    check(out.size() <= rest.size(), "remove_all grew the text");
    if (what.empty()) {
        check(out == rest, "removing nothing changed the text");
        return;
    }
    check((rest.size() - out.size()) % what.size() == 0, "remove_all removed a partial piece");
    if (what.size() == 1) check(out.find(what) == std::string::npos, "remove_all left a byte");
}

void offsets(std::string_view text) {
    const kelvane::UtcOffsetPieces split = kelvane::split_utc_offset(text);
    check(split.pieces.size() == split.cuts.size() + 1, "pieces and cuts");
    std::string joined = split.pieces[0];
    for (std::size_t i = 0; i < split.cuts.size(); ++i) {
        check(split.cuts[i] == '-' || split.cuts[i] == '+' || split.cuts[i] == ':', "cut char");
        joined += split.cuts[i];
        joined += split.pieces[i + 1];
    }
    check(joined == text, "pieces do not rebuild the text");
    std::size_t sign_at = text.find_first_of("+-");
    check(split.sign == (sign_at == std::string_view::npos ? 0 : text[sign_at]), "first sign");
    check(kelvane::invert_sign(kelvane::invert_sign(split.sign)) == split.sign, "sign inversion");
    for (const std::string &piece : split.pieces) kelvane::minute_piece_is_blank(piece);
}

void shifts(const std::uint8_t *data, std::size_t size) {
    if (size < 5) return;
    const std::int64_t second = data[0] % 61;
    const std::int64_t micro = (data[1] | data[2] << 8 | (data[3] & 0x0F) << 16) % 1000000;
    const std::int64_t nano = (data[4] | (data[3] >> 4) << 8) % 1000;
    for (bool down : {false, true}) {
        const kelvane::MinuteShift s = kelvane::minute_shift(second, micro, nano, down);
        const std::int64_t at = second * 1000000000 + micro * 1000 + nano;
        const std::int64_t landed = at + s.nanoseconds;
        check(s.unchanged == (at == 0), "unchanged flag");
        // The start of its minute, or of the next one (60 s after the start,
        // which a leap second 60.x lies beyond, so that it moves back to it).
        if (at == 0)
            check(s.nanoseconds == 0, "whole minute moved");
        else
            check(landed == (down ? 0 : 60000000000), "not on the right minute");
    }
    const std::int64_t first = 1 + (data[0] | data[1] << 8) % 9999;
    const std::int64_t last = 1 + (data[2] | data[4] << 8) % 9999;
    const std::vector<std::int64_t> years = kelvane::calendar_years(first, last);
    check(!years.empty() && years.back() == last, "calendar_years end");
    check(years.size() == (last > first ? std::size_t(last - first + 1) : 1),
          "calendar_years size");
}

void ticks(std::string_view text) {
    // Newline-separated texts, as a time column would hold them.
    std::vector<std::string_view> texts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || text[i] == '\n') {
            texts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    const bool ordered = kelvane::texts_non_decreasing(texts);
    auto converted = kelvane::canonical_times_to_ticks(texts, 1000000000);
    if (!converted) return;
    check(converted->size() == texts.size(), "tick count");
    for (std::size_t i = 1; i < texts.size(); ++i) {
        // Canonical texts of one width sort as text exactly as in time.
        check((texts[i - 1] < texts[i]) == ((*converted)[i - 1] < (*converted)[i]),
              "tick order differs from text order");
    }
    if (ordered)
        for (std::size_t i = 1; i < converted->size(); ++i)
            check((*converted)[i - 1] <= (*converted)[i], "ordered texts, unordered ticks");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    // A copy of exactly `size` bytes, so that ASan sees any read past the end.
    const std::string text(reinterpret_cast<const char *>(data), size);
    dates(text);
    removal(text);
    offsets(text);
    shifts(data, size);
    ticks(text);
    return 0;
}
