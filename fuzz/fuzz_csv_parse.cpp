// libFuzzer target: the header probe, the CSV tokeniser and the type
// inference of the native loader (kelvane::csv::probe_header, parse_csv) on
// arbitrary bytes.
//
// The input is the file's bytes, except its last byte, which picks the row
// filter bounds (so a plain CSV file with a trailing newline is a valid seed).
// Besides memory and UB errors (sanitizers), the harness checks the
// invariants the binding relies on when it copies the columns into numpy and
// pyarrow buffers without further checks:
//   - a parsed table has rows <= source_rows, every column sized to rows,
//     text offsets non-decreasing from 0 to bytes.size();
//   - the filter mask has one entry per source row and `rows` ones;
//   - parsing again without bounds gives the same column names and types, and
//     the filtered table is exactly the unfiltered one at the kept rows;
//   - a probe verdict other than Unknown is the one a plain split of the
//     first two lines at commas gives (a cell "open" in line 1, else in 2).
#include <kelvane/csv_loader.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kelvane::csv::Column;
using kelvane::csv::ColumnType;
using kelvane::csv::ReadOptions;
using kelvane::csv::Table;

// pandas' default missing-value tokens (pandas._libs.parsers.STR_NA_VALUES).
const std::vector<std::string> kNaValues = {
    "",     "#N/A", "#N/A N/A", "#NA",  "-1.#IND", "-1.#QNAN", "-NaN", "-nan", "1.#IND", "1.#QNAN",
    "<NA>", "N/A",  "NA",       "NULL", "NaN",     "None",     "n/a",  "nan",  "null"};

// Bounds the last input byte chooses from (index 0: no bound).
const char *const kBounds[] = {nullptr, "",         "2024-01-02",       "2024-01-02 09:30:00",
                               "x",     "\xc3\xa4", "\xf4\x8f\xbf\xbf", "NA"};
constexpr unsigned kBoundCount = sizeof kBounds / sizeof kBounds[0];

void check(bool ok, const char *what) {
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

void check_shape(const Table &t) {
    if (t.fallback) {
        check(!t.reason.empty(), "fallback without a reason");
        check(t.columns.empty() && t.rows == 0, "fallback with data");
        return;
    }
    check(t.rows <= t.source_rows, "more rows than the file has");
    check(!t.columns.empty(), "parsed table without columns");
    if (t.filtered) {
        check(t.keep.size() == t.source_rows, "mask size");
        std::size_t ones = 0;
        for (std::uint8_t k : t.keep) {
            check(k <= 1, "mask value");
            ones += k;
        }
        check(ones == t.rows, "mask count");
    } else {
        check(t.rows == t.source_rows, "unfiltered table lost rows");
    }
    for (const Column &c : t.columns) {
        switch (c.type) {
            case ColumnType::Int64:
                check(c.ints.size() == t.rows, "int column size");
                break;
            case ColumnType::Float64:
                check(c.floats.size() == t.rows, "float column size");
                break;
            case ColumnType::Text:
                check(c.offsets.size() == t.rows + 1 && c.missing.size() == t.rows,
                      "text column size");
                check(c.offsets.front() == 0 && c.offsets.back() == c.bytes.size(),
                      "text offsets span");
                for (std::size_t r = 0; r < t.rows; ++r) {
                    check(c.offsets[r] <= c.offsets[r + 1], "text offsets order");
                    check(!c.missing[r] || c.offsets[r] == c.offsets[r + 1],
                          "missing cell with bytes");
                }
                break;
        }
    }
}

bool same_double(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// `part` must be `whole` at the rows where keep[r] is 1.
void check_filtered(const Table &part, const Table &whole) {
    check(!whole.fallback, "filtering changed the fallback verdict");
    check(part.columns.size() == whole.columns.size(), "filtering changed the width");
    check(part.source_rows == whole.source_rows, "filtering changed source rows");
    for (std::size_t c = 0; c < part.columns.size(); ++c) {
        const Column &p = part.columns[c], &w = whole.columns[c];
        check(p.name == w.name && p.type == w.type, "filtering changed names or types");
        std::size_t k = 0;
        for (std::size_t r = 0; r < whole.rows; ++r) {
            if (part.filtered && !part.keep[r]) continue;
            switch (p.type) {
                case ColumnType::Int64:
                    check(p.ints[k] == w.ints[r], "filtered int value");
                    break;
                case ColumnType::Float64:
                    check(same_double(p.floats[k], w.floats[r]), "filtered float value");
                    break;
                case ColumnType::Text:
                    check(p.missing[k] == w.missing[r], "filtered missing flag");
                    check(std::string_view(p.bytes).substr(p.offsets[k],
                                                           p.offsets[k + 1] - p.offsets[k]) ==
                              std::string_view(w.bytes).substr(w.offsets[r],
                                                               w.offsets[r + 1] - w.offsets[r]),
                          "filtered text value");
                    break;
            }
            ++k;
        }
        check(k == part.rows, "filtered row count");
    }
}

// The first `n` lines (CRLF or LF), each split at commas.
std::vector<std::vector<std::string_view>> first_lines(std::string_view text, std::size_t n) {
    std::vector<std::vector<std::string_view>> lines;
    while (lines.size() < n && !text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string_view> cells;
        std::size_t start = 0;
        for (std::size_t i = 0; i <= line.size(); ++i) {
            if (i == line.size() || line[i] == ',') {
                cells.push_back(line.substr(start, i - start));
                start = i + 1;
            }
        }
        lines.push_back(std::move(cells));
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    }
    return lines;
}

bool has_open(const std::vector<std::string_view> &cells) {
    for (std::string_view c : cells)
        if (c == "open") return true;
    return false;
}

void check_probe(const std::vector<char> &file) {
    using kelvane::csv::HeaderLayout;
    const HeaderLayout layout = kelvane::csv::probe_header(file.data(), file.size());
    if (layout == HeaderLayout::Unknown) return;
    const auto lines = first_lines(std::string_view(file.data(), file.size()), 2);
    check(!lines.empty(), "layout of an empty file");
    if (layout == HeaderLayout::SingleHeader) {
        check(has_open(lines[0]), "single header without \"open\" in line 1");
    } else {
        check(lines.size() == 2 && !has_open(lines[0]) && has_open(lines[1]),
              "two headers without \"open\" in line 2 only");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned pick = data[size - 1];
    --size;
    // A copy of exactly `size` bytes, so that ASan sees any read past the end.
    std::vector<char> file(data, data + size);

    ReadOptions options;
    options.na_values = kNaValues;
    if (const char *lo = kBounds[pick % kBoundCount]) options.lower = lo;
    if (const char *hi = kBounds[(pick / kBoundCount) % kBoundCount]) options.upper = hi;
    if (pick & 0x80) options.filter_column = "a";

    check_probe(file);
    const Table table = kelvane::csv::parse_csv(file.data(), file.size(), options);
    check_shape(table);
    check(!table.header_only || (table.fallback && table.source_rows == 0), "header-only table");
    if (!table.fallback && (options.lower || options.upper)) {
        ReadOptions all_rows = options;
        all_rows.lower.reset();
        all_rows.upper.reset();
        const Table whole = kelvane::csv::parse_csv(file.data(), file.size(), all_rows);
        check_shape(whole);
        check_filtered(table, whole);
    }
    return 0;
}
