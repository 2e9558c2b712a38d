// Native loading of a ticker's CSV files into one pandas table.
//
// The result equals the plain pandas steps
//     frames = [pd.read_csv(p) for p in paths]
//     data = pd.concat(frames)
//     data = data[(data["time_key"] >= lower) & (data["time_key"] <= upper)]
// in columns, column order, dtypes, values and row labels (each file's rows
// are labelled 0..n-1).  Files are parsed by the C++ core with the GIL
// released; a file the core cannot parse with certainty is read by
// pd.read_csv, and whenever the stacked result is not certain (a fallback
// file, columns whose types differ between files, a non-text time column)
// the per-file tables are stacked and filtered by pandas itself.
//
// The bounds compare as text, so filtering each file before stacking equals
// filtering the stacked table: types are always inferred on the whole file.
// Filtering before a sort equals filtering after it only when the sort keeps
// the order of equal keys (or the keys are unique).
#pragma once

#include <kelvane/csv_loader.h>
#include <nanobind/nanobind.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace kelvane {

struct LoadedFiles {
    nanobind::object frame;   ///< the stacked (and filtered) table
    std::size_t source_rows;  ///< data rows of all files before the filter
    bool filtered = true;     ///< the bounds were applied (see stack_files)
};

/// The pandas objects and reading settings of the running pandas that loading
/// needs; made once per request (it reads a tiny CSV to learn the text dtype).
struct LoaderContext {
    nanobind::module_ pd, np;
    nanobind::object nan;
    nanobind::object text_dtype;  ///< dtype of a text column read from CSV
    bool text_is_object = false;
    bool text_is_arrow = false;          ///< pyarrow-backed str
    std::vector<std::string> na_values;  ///< pandas' default missing-value cells
    LoaderContext();                     ///< call with the GIL held
};

/// Files read and parsed by the core (the first step of load_ticker_files).
struct ReadFiles {
    std::vector<nanobind::object> paths;    ///< as given (str)
    std::vector<std::string> native_paths;  ///< as the OS sees them
    std::vector<csv::Table> tables;         ///< one per path
};

/// Reads and parses `paths` with the GIL released (several files at a time).
/// With `probe_header`, each file's header layout is probed first and only
/// files certain to be single-header are parsed; the others come back as
/// fallback tables carrying their layout.  Call with the GIL held.
ReadFiles read_files(const LoaderContext &context, std::vector<nanobind::object> paths,
                     const std::optional<std::string> &lower,
                     const std::optional<std::string> &upper, bool probe_header = false,
                     const std::string &time_column = "time_key");

/// Stacks files read by read_files as load_ticker_files does (files the core
/// did not parse are read by pd.read_csv(path), in order).  Without
/// `filter_with_pandas`, the bounds are applied only when the core stacks the
/// files itself; otherwise the stacked table comes back unfiltered
/// (`filtered` false) for the caller's own steps.
LoadedFiles stack_files(const LoaderContext &context, ReadFiles &files,
                        const std::optional<std::string> &lower,
                        const std::optional<std::string> &upper, bool skip_empty_files = false,
                        const std::string &time_column = "time_key",
                        bool filter_with_pandas = true);

/// Loads `paths` (file-system paths, str) and stacks them as pd.concat would;
/// keeps the rows whose `time_column` text lies in [lower, upper] (an absent
/// bound is open).  With `skip_empty_files`, files without data rows are left
/// out of the stacking (no columns, no dtype influence) and no file with rows
/// gives an empty pd.DataFrame(); without it, an empty `paths` raises pandas'
/// "No objects to concatenate".  Call with the GIL held.
LoadedFiles load_ticker_files(const std::vector<nanobind::object> &paths,
                              const std::optional<std::string> &lower,
                              const std::optional<std::string> &upper,
                              bool skip_empty_files = false,
                              const std::string &time_column = "time_key");

/// Column of a stacked table: name, result type and where it occurs.
struct StackedColumn {
    std::string name;
    csv::ColumnType type;
    bool mixed_text = false;                 ///< text in one file, numbers in another
    std::vector<const csv::Column *> parts;  ///< per file; nullptr where absent
};

/// Union of the files' columns in first-seen order with pd.concat's type of
/// each (int64 only when every file has it as int64; text stays text).
std::vector<StackedColumn> stack_columns(const std::vector<csv::Table> &tables);

/// A text column in the dtype pandas' reader gives, from text parts of several
/// tables (`rows[i]` cells of `parts[i]`; nullptr: all missing).
nanobind::object text_column(const LoaderContext &context,
                             const std::vector<const csv::Column *> &parts,
                             const std::vector<std::size_t> &rows);

/// Writable data pointer of a freshly created numpy array.
void *array_data(nanobind::handle array);

/// Defines the private `_load_csv_files(paths, time_lower=None, time_upper=None,
/// skip_empty=False)` on `m` (returns the table only).
void register_native_loader(nanobind::module_ m);

}  // namespace kelvane
