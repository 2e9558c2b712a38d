// Tokenising and type inference of one single-header CSV file, matching
// pandas' C engine with default arguments on the subset of files where the
// result is certain (see csv_loader.h).  Everything else is a fallback.
#include "kelvane/csv_loader.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <unordered_set>

namespace kelvane::csv {

namespace {

struct Fallback {
    const char *reason;
};

// ---------------------------------------------------------------------------
// Whole-buffer checks: quoting, NUL bytes, lone carriage returns, encoding.
// ---------------------------------------------------------------------------

// Strict UTF-8 (no overlong forms, no surrogates, at most U+10FFFF), the set
// Python's decoder accepts.
bool valid_utf8(const unsigned char *p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // Fast path over ASCII, eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        unsigned c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        unsigned lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        if (i + len > n) return false;
        if (p[i + 1] < lo || p[i + 1] > hi) return false;
        for (std::size_t k = 2; k < len; ++k)
            if (p[i + k] < 0x80 || p[i + k] > 0xBF) return false;
        i += len;
    }
    return true;
}

void check_buffer(const char *data, std::size_t size) {
    if (size == 0) throw Fallback{"empty file"};
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) throw Fallback{"byte-order mark"};
    if (std::memchr(data, '"', size)) throw Fallback{"quote character"};
    if (std::memchr(data, '\0', size)) throw Fallback{"NUL byte"};
    // A carriage return is accepted only as part of a CRLF line end.
    const char *p = data, *end = data + size;
    while ((p = static_cast<const char *>(std::memchr(p, '\r', end - p)))) {
        if (p + 1 >= end || p[1] != '\n') throw Fallback{"carriage return outside CRLF"};
        p += 2;
    }
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(data), size))
        throw Fallback{"invalid UTF-8"};
}

// ---------------------------------------------------------------------------
// Cell classification.
// ---------------------------------------------------------------------------

enum class Cell : std::uint8_t {
    Missing,
    Int,        // int64 value; `exact_double` when the float parser agrees too
    Float,      // float64 value, certain for every pandas version
    Ambiguous,  // pandas' result is not certain here: the file falls back
    Text,       // certainly not a number, a boolean or missing
};

struct CellValue {
    Cell kind = Cell::Ambiguous;
    bool exact_double = false;
    std::int64_t i = 0;
    double d = 0.0;
};

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }
inline bool is_blank(char c) { return c == ' ' || c == '\t'; }
inline bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

inline char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (lower(a[k]) != b[k]) return false;
    return true;
}

std::string_view trim(std::string_view s, bool (*space)(char)) {
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view strip_sign(std::string_view s) {
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
    return s;
}

// The widest shape any pandas float parser could conceivably accept: sign,
// digits with one radix point, an exponent marker (e/E, or d/D of some C
// libraries) with its own sign and digits; also the inf/nan words.  A cell of
// that shape that is not certain goes to pandas.
bool maybe_number(std::string_view s) {
    s = strip_sign(trim(s, is_space));
    if (s.empty()) return true;
    std::string_view word = s.substr(0, std::min<std::size_t>(s.size(), 3));
    if (iequals(word, "inf") || iequals(word, "nan")) return true;
    std::size_t k = 0, n = s.size();
    while (k < n && is_digit(s[k])) ++k;
    if (k < n && s[k] == '.') ++k;
    while (k < n && is_digit(s[k])) ++k;
    if (k < n && (lower(s[k]) == 'e' || lower(s[k]) == 'd')) {
        ++k;
        if (k < n && (s[k] == '+' || s[k] == '-')) ++k;
        while (k < n && is_digit(s[k])) ++k;
    }
    return k == n;
}

// int64 parse of [+-]digits; false on overflow.
bool parse_int64(std::string_view s, std::int64_t &out) {
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Accumulate as a negative number so that INT64_MIN fits.
    std::int64_t value = 0;
    constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
    for (char c : s) {
        int digit = c - '0';
        if (value < (min + digit) / 10) return false;
        value = value * 10 - digit;
    }
    if (!negative) {
        if (value == min) return false;
        value = -value;
    }
    out = value;
    return true;
}

class Classifier {
  public:
    explicit Classifier(const std::vector<std::string> &na_values) {
        for (const auto &v : na_values) {
            if (v.empty()) {
                empty_is_na_ = true;
                continue;
            }
            if (v.size() >= by_size_.size()) by_size_.resize(v.size() + 1);
            by_size_[v.size()].push_back(v);
            first_byte_[static_cast<unsigned char>(v[0])] = true;
        }
    }

    // Called for every cell: a length and first-byte test rejects nearly all
    // non-missing cells before any comparison.
    bool is_missing(std::string_view s) const {
        if (s.empty()) return empty_is_na_;
        if (s.size() >= by_size_.size() || !first_byte_[static_cast<unsigned char>(s[0])])
            return false;
        // Comparing the second byte first spares a memcmp call for numbers
        // that share a token's first byte and length ("1.#IND" and 123.45).
        for (const std::string &token : by_size_[s.size()])
            if ((s.size() < 2 || token[1] == s[1]) &&
                std::memcmp(token.data(), s.data(), s.size()) == 0)
                return true;
        return false;
    }

    CellValue classify(std::string_view raw) const {
        if (is_missing(raw)) return {Cell::Missing};
        std::string_view s = trim(raw, is_blank);
        if (s.empty()) return {Cell::Ambiguous};
        CellValue v;
        if (scan_number(s, v)) return v;
        // Infinities are recognised only without surrounding blanks.
        std::string_view word = strip_sign(raw);
        if (iequals(word, "inf") || iequals(word, "infinity")) {
            v.kind = Cell::Float;
            v.d = raw.front() == '-' ? -HUGE_VAL : HUGE_VAL;
            return v;
        }
        std::string_view t = trim(raw, is_space);
        if (iequals(t, "true") || iequals(t, "false")) return {Cell::Ambiguous};
        if (maybe_number(raw)) return {Cell::Ambiguous};
        for (char c : raw)
            if (c == '\v' || c == '\f') return {Cell::Ambiguous};
        return {Cell::Text};
    }

  private:
    // Numbers of the forms [+-]digits (int64) and
    // [+-]? (digits (. digits*)? | . digits) ([eE] [+-]? digits)?.  A float is
    // accepted only with at most 15 significant digits and a decimal scale of
    // at most 22: the significand is then exact in a double, 10^scale too, and
    // one IEEE multiplication or division gives the correctly rounded value,
    // which is what every pandas converter returns there.  Returns false when
    // the cell is not such a number (v.kind = Ambiguous for numbers outside
    // those limits).
    static bool scan_number(std::string_view s, CellValue &v) {
        static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        const std::size_t n = s.size();
        std::size_t k = 0;
        bool negative = false;
        if (s[0] == '+' || s[0] == '-') negative = s[k++] == '-';
        std::uint64_t mantissa = 0;
        std::size_t int_digits = 0, frac_digits = 0, significant = 0;
        auto take = [&](char c) {
            if (significant || c != '0') {
                // Digits beyond 19 are never used: such numbers are refused below.
                if (++significant <= 19) mantissa = mantissa * 10 + unsigned(c - '0');
            }
        };
        while (k < n && is_digit(s[k])) take(s[k++]), ++int_digits;
        if (k == n) {
            if (int_digits == 0) return false;
            v.kind = Cell::Int;
            v.exact_double = significant <= 15;
            if (significant <= 18) {
                v.i = negative ? -static_cast<std::int64_t>(mantissa)
                               : static_cast<std::int64_t>(mantissa);
            } else if (!parse_int64(s, v.i)) {
                v.kind = Cell::Ambiguous;  // uint64 or float territory
            }
            return true;
        }
        if (s[k] == '.') {
            ++k;
            while (k < n && is_digit(s[k])) take(s[k++]), ++frac_digits;
        }
        const std::size_t digits = int_digits + frac_digits;
        if (digits == 0) return false;
        long exponent = 0;
        if (k < n && (s[k] == 'e' || s[k] == 'E')) {
            ++k;
            bool exp_negative = false;
            if (k < n && (s[k] == '+' || s[k] == '-')) exp_negative = s[k++] == '-';
            std::size_t exp_digits = 0;
            while (k < n && is_digit(s[k])) {
                if (++exp_digits > 4) return false;
                exponent = exponent * 10 + (s[k++] - '0');
            }
            if (exp_digits == 0) return false;
            if (exp_negative) exponent = -exponent;
        }
        if (k != n) return false;
        // Leading zeros are kept within the 17 digits some converters accumulate.
        const long scale = exponent - static_cast<long>(frac_digits);
        if (digits > 17 || significant > 15 || scale < -22 || scale > 22) {
            v.kind = Cell::Ambiguous;
            return true;
        }
        double value = static_cast<double>(mantissa);
        value = scale >= 0 ? value * kPow10[scale] : value / kPow10[-scale];
        v.kind = Cell::Float;
        v.d = negative ? -value : value;
        return true;
    }

    std::vector<std::vector<std::string>> by_size_;  // missing-value tokens by length
    bool first_byte_[256] = {};
    bool empty_is_na_ = false;
};

// ---------------------------------------------------------------------------
// Tokenising.
// ---------------------------------------------------------------------------

struct Span {
    std::uint32_t begin;
    std::uint32_t size;
};

// Rows pandas reads per chunk with low_memory=True: each chunk infers its own
// types, so a file spanning several chunks is left to pandas.
std::size_t chunk_rows(std::size_t width) {
    std::size_t heuristic = (std::size_t(1) << 20) / width, lines = 1;
    while (lines * 2 < heuristic) lines *= 2;
    return lines;
}

// Bit 7 of each byte of the result is set where the byte of `word` is ','
// (exact per byte: the additions never carry into the next byte).
inline std::uint64_t comma_bytes(std::uint64_t word) {
    constexpr std::uint64_t kCommas = 0x2C2C2C2C2C2C2C2CULL, kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = word ^ kCommas;  // zero bytes where the commas are
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

void split_line(const char *data, const char *line, const char *end, std::vector<Span> &cells) {
    // Cells are short: commas are found eight bytes at a time rather than with
    // one memchr call per cell.
    const char *start = line, *q = line;
    auto cell_ends_at = [&](const char *comma) {
        cells.push_back({std::uint32_t(start - data), std::uint32_t(comma - start)});
        start = comma + 1;
    };
    if constexpr (std::endian::native == std::endian::little) {
        for (; end - q >= 8; q += 8) {
            std::uint64_t word;
            std::memcpy(&word, q, 8);
            for (std::uint64_t found = comma_bytes(word); found; found &= found - 1)
                cell_ends_at(q + (std::countr_zero(found) >> 3));
        }
    }
    for (; q < end; ++q)
        if (*q == ',') cell_ends_at(q);
    cells.push_back({std::uint32_t(start - data), std::uint32_t(end - start)});
}

// One CSV record of the probe: the line from `p` up to its '\n' (CRLF
// accepted), split at commas; false when csv.reader could split it otherwise
// or when the line is blank (an empty record).
constexpr std::size_t kMaxProbedRecord = 100000;  // below csv.field_size_limit()

bool probe_record(const char *&p, const char *end, bool &has_open) {
    const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
    const char *line_end = nl ? nl : end;
    if (line_end > p && line_end[-1] == '\r') --line_end;
    const std::size_t n = line_end - p;
    if (n == 0 || n > kMaxProbedRecord) return false;
    if (std::memchr(p, '"', n) || std::memchr(p, '\r', n) || std::memchr(p, '\0', n)) return false;
    has_open = false;
    const char *cell = p;
    for (const char *q = p; q <= line_end; ++q) {
        if (q == line_end || *q == ',') {
            if (q - cell == 4 && std::memcmp(cell, "open", 4) == 0) has_open = true;
            cell = q + 1;
        }
    }
    p = nl ? nl + 1 : end;
    return true;
}

}  // namespace

HeaderLayout probe_header(const char *data, std::size_t size) {
    if (size == 0) return HeaderLayout::Unknown;
    if (size >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) return HeaderLayout::Unknown;
    // Python decodes the text file chunk by chunk, so a bad byte anywhere in
    // the first chunk fails its probe: only wholly valid files are probed here.
    if (!valid_utf8(reinterpret_cast<const unsigned char *>(data), size))
        return HeaderLayout::Unknown;
    const char *p = data, *end = data + size;
    bool has_open = false;
    if (!probe_record(p, end, has_open)) return HeaderLayout::Unknown;
    if (has_open) return HeaderLayout::SingleHeader;
    if (p >= end || !probe_record(p, end, has_open)) return HeaderLayout::Unknown;
    return has_open ? HeaderLayout::TwoHeader : HeaderLayout::Unknown;
}

Table parse_csv(const char *data, std::size_t size, const ReadOptions &options) {
    Table table;
    try {
        check_buffer(data, size);
        if (size > std::numeric_limits<std::uint32_t>::max()) throw Fallback{"file too large"};

        // Lines: every '\n' ends one (a preceding '\r' belongs to it); the
        // text after the last '\n' is a last line unless it is empty.
        const char *p = data, *end = data + size;
        std::vector<Span> cells;
        cells.reserve(size / 4);
        std::size_t width = 0, line_no = 0;
        std::vector<std::string> names;
        while (p < end) {
            const char *nl = static_cast<const char *>(std::memchr(p, '\n', end - p));
            const char *line_end = nl ? nl : end;
            if (line_end > p && line_end[-1] == '\r') --line_end;
            // pandas skips blank and whitespace-only lines; comment-like or
            // indented lines are left to it as well.
            if (line_end == p) throw Fallback{"blank line"};
            if (is_blank(*p) || *p == '#') throw Fallback{"line starting with blank or '#'"};
            if (line_no == 0) {
                split_line(data, p, line_end, cells);
                width = cells.size();
                std::unordered_set<std::string> seen;
                for (const Span &c : cells) {
                    std::string name(data + c.begin, c.size);
                    if (name.empty()) throw Fallback{"unnamed column"};
                    if (!seen.insert(name).second) throw Fallback{"duplicate column name"};
                    names.push_back(std::move(name));
                }
                cells.clear();
            } else {
                std::size_t before = cells.size();
                split_line(data, p, line_end, cells);
                if (cells.size() - before != width) throw Fallback{"ragged row"};
            }
            ++line_no;
            p = nl ? nl + 1 : end;
        }
        const std::size_t rows = line_no ? line_no - 1 : 0;
        if (rows == 0) {
            table.fallback = true;
            table.reason = "no data rows";
            table.header_only = true;
            return table;
        }
        if (rows > chunk_rows(width) / 2) throw Fallback{"file read by pandas in several chunks"};

        // Types are inferred over all rows, before any filtering.
        const Classifier classifier(options.na_values);
        auto cell = [&](std::size_t r, std::size_t c) {
            const Span &s = cells[r * width + c];
            return std::string_view(data + s.begin, s.size);
        };
        std::vector<ColumnType> types(width);
        std::vector<std::vector<std::int64_t>> ints(width);
        std::vector<std::vector<double>> floats(width);
        for (std::size_t c = 0; c < width; ++c) {
            std::size_t n_int = 0, n_float = 0, n_missing = 0;
            bool inexact_int = false, text = false, ambiguous = false;
            std::vector<std::int64_t> &iv = ints[c];
            std::vector<double> &dv = floats[c];
            iv.resize(rows);
            dv.resize(rows);
            for (std::size_t r = 0; r < rows && !text; ++r) {
                CellValue v = classifier.classify(cell(r, c));
                switch (v.kind) {
                    case Cell::Missing:
                        ++n_missing;
                        dv[r] = std::numeric_limits<double>::quiet_NaN();
                        break;
                    case Cell::Int:
                        ++n_int;
                        iv[r] = v.i;
                        dv[r] = static_cast<double>(v.i);
                        inexact_int |= !v.exact_double;
                        break;
                    case Cell::Float:
                        ++n_float;
                        dv[r] = v.d;
                        break;
                    case Cell::Ambiguous:
                        ambiguous = true;
                        break;
                    case Cell::Text:
                        text = true;
                        break;
                }
            }
            if (text) {
                types[c] = ColumnType::Text;
            } else if (ambiguous) {
                throw Fallback{"cell whose type pandas may infer differently"};
            } else if (n_float > 0) {
                // Integer cells are converted by the float parser here.
                if (inexact_int) throw Fallback{"long integer in a float column"};
                types[c] = ColumnType::Float64;
            } else if (n_int > 0 && n_missing == 0) {
                types[c] = ColumnType::Int64;
            } else {
                // Integers with missing cells: int64 cast to float64 (same
                // rounding as numpy's cast); no number at all: all NaN.
                types[c] = ColumnType::Float64;
            }
        }

        // Row filter on the text column.
        table.source_rows = rows;
        std::vector<std::uint8_t> keep(rows, 1);
        auto filter_at = std::find(names.begin(), names.end(), options.filter_column);
        bool want_filter = options.lower.has_value() || options.upper.has_value();
        if (want_filter && filter_at != names.end() &&
            types[filter_at - names.begin()] == ColumnType::Text) {
            const std::size_t fc = filter_at - names.begin();
            for (std::size_t r = 0; r < rows; ++r) {
                std::string_view v = cell(r, fc);
                bool ok = !classifier.is_missing(v);
                if (ok && options.lower) ok = v.compare(*options.lower) >= 0;
                if (ok && options.upper) ok = v.compare(*options.upper) <= 0;
                keep[r] = ok;
            }
            table.filtered = true;
        }
        std::size_t kept = static_cast<std::size_t>(std::count(keep.begin(), keep.end(), 1));
        table.rows = kept;

        table.columns.resize(width);
        for (std::size_t c = 0; c < width; ++c) {
            Column &col = table.columns[c];
            col.name = std::move(names[c]);
            col.type = types[c];
            switch (col.type) {
                case ColumnType::Int64:
                    if (kept == rows) {  // nothing filtered out: no copy
                        col.ints.swap(ints[c]);
                        break;
                    }
                    col.ints.reserve(kept);
                    for (std::size_t r = 0; r < rows; ++r)
                        if (keep[r]) col.ints.push_back(ints[c][r]);
                    break;
                case ColumnType::Float64:
                    if (kept == rows) {
                        col.floats.swap(floats[c]);
                        break;
                    }
                    col.floats.reserve(kept);
                    for (std::size_t r = 0; r < rows; ++r)
                        if (keep[r]) col.floats.push_back(floats[c][r]);
                    break;
                case ColumnType::Text:
                    col.offsets.reserve(kept + 1);
                    col.missing.reserve(kept);
                    col.offsets.push_back(0);
                    for (std::size_t r = 0; r < rows; ++r) {
                        if (!keep[r]) continue;
                        std::string_view v = cell(r, c);
                        bool missing = classifier.is_missing(v);
                        if (!missing) col.bytes.append(v);
                        col.missing.push_back(missing);
                        col.offsets.push_back(col.bytes.size());
                    }
                    break;
            }
            std::vector<std::int64_t>().swap(ints[c]);
            std::vector<double>().swap(floats[c]);
        }
        if (table.filtered) table.keep = std::move(keep);
    } catch (const Fallback &f) {
        Table fallback;
        fallback.fallback = true;
        fallback.reason = f.reason;
        return fallback;
    }
    return table;
}

}  // namespace kelvane::csv
