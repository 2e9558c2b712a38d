// Native reader for the single-header CSV day files of the local store.
//
// A file is parsed the way pandas' C engine parses it with default arguments
// (`pd.read_csv(path)`): row 1 names the columns, every further line is one
// row, and each column's type is inferred over ALL rows of the file (int64,
// an int64 column with missing cells cast to float64, float64, else text).
// Only files whose result is certain are parsed here; anything outside the
// supported subset (quotes, ragged rows, unusual whitespace, numbers whose
// conversion could differ between pandas versions, booleans, ...) is reported
// as `fallback` with a reason, and the caller reads that file with pandas.
//
// Row filter on a text column (`filter_column`, normally "time_key"): rows
// whose cell compares lower <= cell <= upper byte-wise are kept (byte order of
// UTF-8 equals the code-point order of Python's str comparison; a missing cell
// is never kept).  Types are inferred on the unfiltered file first, so the
// filtered table equals "read every file, stack, then filter" for this text
// comparison.  The filter is applied only when the column exists and is text
// (`filtered` tells); otherwise all rows are returned.
//
// No Python headers: the binding turns the result into pandas objects.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelvane::csv {

enum class ColumnType : std::uint8_t { Int64, Float64, Text };

/// Header layout of a data file as the header probe sees it: a cell "open" in
/// CSV record 1 (single header) or else in record 2 (two headers).  Unknown
/// means the native probe is not certain to split the records the way
/// Python's csv.reader does on the text file (quotes, carriage returns, NUL
/// bytes, a byte-order mark, invalid UTF-8, very long records, blank lines,
/// fewer than two records, neither layout): the caller then runs the Python
/// probe, which also reports the errors.
enum class HeaderLayout : std::uint8_t { Unknown, SingleHeader, TwoHeader };

/// One column of a parsed file, holding only the kept rows.
struct Column {
    std::string name;  ///< header cell (UTF-8)
    ColumnType type = ColumnType::Text;
    std::vector<std::int64_t> ints;     ///< Int64 values
    std::vector<double> floats;         ///< Float64 values (NaN for missing)
    std::vector<std::size_t> offsets;   ///< Text: rows + 1 offsets into `bytes`
    std::string bytes;                  ///< Text: cell bytes, back to back
    std::vector<std::uint8_t> missing;  ///< Text: 1 where the cell is missing
};

/// Result of reading one file.
struct Table {
    bool fallback = false;                        ///< true: read this file with pandas instead
    HeaderLayout layout = HeaderLayout::Unknown;  ///< when probed (ReadOptions::probe_header)
    std::string reason;                           ///< why (for messages and tests)
    /// A fallback file that is only a well-formed header line: pandas reads it
    /// as a table without rows (no error), so a caller that leaves out files
    /// without rows may leave it out unread.
    bool header_only = false;
    std::size_t source_rows = 0;     ///< data rows of the file
    bool filtered = false;           ///< the row filter was applied
    std::vector<std::uint8_t> keep;  ///< per source row, 1 when kept (when filtered)
    std::size_t rows = 0;            ///< kept rows
    std::vector<Column> columns;
};

struct ReadOptions {
    /// Cells that mean "missing" (pandas' default list of the running version).
    std::vector<std::string> na_values;
    /// Text column the bounds apply to; bounds are inclusive, absent = open.
    std::string filter_column = "time_key";
    std::optional<std::string> lower;
    std::optional<std::string> upper;
    /// Worker threads for several files; 0 = hardware concurrency.
    unsigned threads = 0;
    /// Probe the header layout first; a file that is not certainly single-header
    /// is not parsed (fallback, with its layout).
    bool probe_header = false;
};

/// The header layout from the file's bytes, read as UTF-8 text with universal
/// newlines and the csv module's default dialect; Unknown when not certain.
HeaderLayout probe_header(const char *data, std::size_t size);

/// Parses the bytes of one file (path only for messages).
Table parse_csv(const char *data, std::size_t size, const ReadOptions &options);

/// Reads and parses one file; an unreadable file is reported as fallback.
Table read_csv_file(const std::string &path, const ReadOptions &options);

/// Reads every file, several at a time; results are in the order of `paths`.
std::vector<Table> read_csv_files(const std::vector<std::string> &paths,
                                  const ReadOptions &options);

}  // namespace kelvane::csv
