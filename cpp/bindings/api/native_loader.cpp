// Native loading of a ticker's CSV files (see native_loader.h).
#include "native_loader.h"

#include <kelvane/csv_loader.h>
#include <nanobind/stl/string.h>
#include <cstdint>
#include <cstring>
#include <limits>

#include "common/conventions.h"

namespace kelvane {

namespace nb = nanobind;
using namespace nb::literals;
using csv::ColumnType;

using Py = LoaderContext;

// Writable data pointer of a freshly created numpy array.
void *array_data(nb::handle array) {
    // numpy's __array_interface__ holds "data" as a (address, read-only flag) tuple; the first
    // item is the buffer address as an integer, turned back into a pointer.
    nb::object iface = array.attr("__array_interface__");
    return reinterpret_cast<void *>(nb::cast<std::uintptr_t>(iface["data"][0]));
}

namespace {

// np.empty leaves numeric memory unset, so each caller writes every one of the n slots; an object
// array instead starts with a reference in each slot.
nb::object empty_array(const Py &py, std::size_t n, const char *dtype) {
    return py.np.attr("empty")(n, "dtype"_a = dtype);
}

// Fills object-array slots [at, at + rows) with the text cells of `col`
// (NaN for missing); equal neighbouring cells share one str object.
void fill_text(const Py &py, PyObject **slots, const csv::Column &col, std::size_t rows) {
    // Only neighbouring equal cells share one str: cells "a", "a", "b", "a" make three str
    // objects, not two. `previous_text` views into `col.bytes`, which outlives the loop.
    PyObject *previous = nullptr;
    std::string_view previous_text;
    for (std::size_t r = 0; r < rows; ++r) {
        PyObject *value;
        // A missing cell takes the shared NaN object; the extra reference is the one the slot will
        // own.
        if (col.missing[r]) {
            value = py.nan.ptr();
            Py_INCREF(value);
        } else {
            // Cell r spans bytes offsets[r] to offsets[r + 1], so `offsets` holds rows + 1
            // entries.
            std::string_view text(col.bytes.data() + col.offsets[r],
                                  col.offsets[r + 1] - col.offsets[r]);
            if (previous && text == previous_text) {
                value = previous;
                Py_INCREF(value);
            } else {
                // Invalid UTF-8 raises a Python error here; slots already filled stay owned by the
                // array.
                value = PyUnicode_DecodeUTF8(text.data(), (Py_ssize_t)text.size(), "strict");
                if (!value) throw nb::python_error();
                previous = value;
                previous_text = text;
            }
        }
        // The object array's slots already hold references, which are released before the new
        // value is stored so none leak.
        Py_XDECREF(slots[r]);
        slots[r] = value;
    }
}

// Each slot gets its own reference to the one shared NaN object, standing for a file that lacks
// the column.
void fill_nan(const Py &py, PyObject **slots, std::size_t rows) {
    for (std::size_t r = 0; r < rows; ++r) {
        Py_INCREF(py.nan.ptr());
        Py_XDECREF(slots[r]);
        slots[r] = py.nan.ptr();
    }
}

}  // namespace

// Text column in the dtype pandas' reader gives, from the text parts of
// several files (nullptr: the file lacks the column, all missing).  pyarrow
// backed str columns are built straight from the cell bytes (no Python str
// per cell); object columns hold one str per cell and NaN where missing.
nb::object text_column(const Py &py, const std::vector<const csv::Column *> &parts,
                       const std::vector<std::size_t> &rows) {
    // First pass: total rows, total text bytes and nulls; a file without the column counts all its
    // rows as nulls.
    std::size_t total = 0, nbytes = 0, nulls = 0;
    for (std::size_t f = 0; f < parts.size(); ++f) {
        total += rows[f];
        if (!parts[f]) {
            nulls += rows[f];
            continue;
        }
        nbytes += parts[f]->bytes.size();
        for (std::uint8_t m : parts[f]->missing) nulls += m;
    }
    // Outside the pyarrow case, one Python str is made per cell into an object array, written file
    // after file by advancing `out`.
    if (!py.text_is_arrow) {
        nb::object array = empty_array(py, total, "object");
        auto *out = static_cast<PyObject **>(array_data(array));
        for (std::size_t f = 0; f < parts.size(); ++f) {
            if (parts[f])
                fill_text(py, out, *parts[f], rows[f]);
            else
                fill_nan(py, out, rows[f]);
            out += rows[f];
        }
        // An object dtype is the reader's own result; any other text dtype is built by pd.array
        // from the object array.
        if (py.text_is_object) return array;
        return py.pd.attr("array")(array, "dtype"_a = py.text_dtype);
    }

    // An uninitialised bytes object of exactly `nbytes`, filled below with each file's cell bytes
    // back to back.
    nb::object data = nb::steal(PyBytes_FromStringAndSize(nullptr, (Py_ssize_t)nbytes));
    if (!data.is_valid()) throw nb::python_error();
    char *bytes = PyBytes_AsString(data.ptr());
    // large_string takes total + 1 int64 offsets: row i spans offsets[i] to offsets[i + 1] in
    // `data`.
    nb::object offsets = empty_array(py, total + 1, "int64");
    auto *offset = static_cast<std::int64_t *>(array_data(offsets));
    nb::object validity = nb::none();
    std::uint8_t *bits = nullptr;
    // The validity bitmap exists only when some cell is null; zeros marks every row null until a
    // present cell sets its bit, least significant bit first: row 10 is bit 2 of byte 1.
    if (nulls) {
        validity = py.np.attr("zeros")((total + 7) / 8, "dtype"_a = "uint8");
        bits = static_cast<std::uint8_t *>(array_data(validity));
    }
    std::int64_t at = 0;
    std::size_t row = 0;
    *offset++ = 0;
    for (std::size_t f = 0; f < parts.size(); ++f) {
        const csv::Column *part = parts[f];
        if (!part) {
            // A file without the column adds empty strings ending at `at`; their validity bits
            // stay 0, so they read as null.
            for (std::size_t r = 0; r < rows[f]; ++r, ++row) *offset++ = at;
            continue;
        }
        if (!part->bytes.empty()) std::memcpy(bytes + at, part->bytes.data(), part->bytes.size());
        for (std::size_t r = 0; r < rows[f]; ++r, ++row) {
            *offset++ = at + static_cast<std::int64_t>(part->offsets[r + 1]);
            if (bits && !part->missing[r]) bits[row / 8] |= std::uint8_t(1u << (row % 8));
        }
        // The next file's bytes follow all of this file's bytes, missing cells included.
        at += static_cast<std::int64_t>(part->bytes.size());
    }
    nb::module_ pa = nb::module_::import_("pyarrow");
    nb::object buffer = pa.attr("py_buffer");
    nb::list buffers;
    // Arrow's buffer order for a string array: validity (None when nothing is null), offsets,
    // data; `null_count` gives the count already known.
    buffers.append(nulls ? buffer(validity) : nb::none());
    buffers.append(buffer(offsets));
    buffers.append(buffer(data));
    nb::object arrow = pa.attr("Array").attr("from_buffers")(pa.attr("large_string")(), total,
                                                             buffers, "null_count"_a = nulls);
    return py.pd.attr("array")(arrow, "dtype"_a = py.text_dtype);
}

namespace {

// One parsed file as the table pd.read_csv returns for it (all rows kept).
nb::object file_frame(const Py &py, const csv::Table &table) {
    // One numpy array per column in file order, with the same layout text_column gives for a
    // single file.
    nb::dict data;
    for (const csv::Column &col : table.columns) {
        nb::object array;
        switch (col.type) {
            case ColumnType::Int64:
                array = empty_array(py, table.rows, "int64");
                // A zero-row column may hold no buffer at all, so the copy runs only with rows.
                if (table.rows)
                    std::memcpy(array_data(array), col.ints.data(),
                                table.rows * sizeof(std::int64_t));
                break;
            case ColumnType::Float64:
                array = empty_array(py, table.rows, "float64");
                if (table.rows)
                    std::memcpy(array_data(array), col.floats.data(), table.rows * sizeof(double));
                break;
            case ColumnType::Text:
                array = text_column(py, {&col}, {table.rows});
                break;
        }
        data[nb::str(col.name.data(), col.name.size())] = array;
    }
    // pd.read_csv labels a file's rows 0..rows-1, which a RangeIndex gives.
    return py.pd.attr("DataFrame")(data, "index"_a = py.pd.attr("RangeIndex")(table.rows));
}

}  // namespace

// Union of the columns in first-seen order with pd.concat's type of each:
// int64 stays int64 only when every file has it as int64; numbers otherwise
// become float64 (NaN where a file lacks the column); text stays text.
std::vector<StackedColumn> stack_columns(const std::vector<csv::Table> &tables) {
    // Each file's columns are matched by name against those seen so far; a new name is appended,
    // so the order is first-seen.
    std::vector<StackedColumn> out;
    for (std::size_t f = 0; f < tables.size(); ++f) {
        for (const csv::Column &col : tables[f].columns) {
            StackedColumn *target = nullptr;
            for (auto &s : out)
                if (s.name == col.name) target = &s;
            if (!target) {
                // A new column starts with no part in any file; files are set as they are met.
                out.push_back({col.name, col.type, false,
                               std::vector<const csv::Column *>(tables.size(), nullptr)});
                target = &out.back();
            } else if ((target->type == ColumnType::Text) != (col.type == ColumnType::Text)) {
                target->mixed_text = true;
            } else if (target->type != col.type) {
                target->type = ColumnType::Float64;
            }
            target->parts[f] = &col;
        }
    }
    // An int64 column absent from some file needs NaN there, so it becomes float64 too.
    for (auto &s : out) {
        if (s.type != ColumnType::Int64) continue;
        for (const csv::Column *part : s.parts)
            if (!part) s.type = ColumnType::Float64;
    }
    return out;
}

namespace {

nb::object stacked_frame(const Py &py, const std::vector<csv::Table> &tables,
                         const std::vector<StackedColumn> &columns, bool filtered) {
    std::size_t total = 0, source_total = 0;
    // `total` counts the rows kept by the filter, `source_total` the data rows before it.
    for (const auto &t : tables) total += t.rows, source_total += t.source_rows;

    // Row labels exactly as pd.concat builds them (Index.append of each
    // file's RangeIndex), then the filter's boolean selection.  Two or more
    // files, each numbered from 0, never continue one range: pandas then
    // gives an int64 Index of the concatenated labels, and the selection
    // keeps the labels of the kept rows, built here directly.
    nb::object index;
    // When the filter dropped nothing, the labels are the files' own numbering.
    const bool partly_kept = filtered && total != source_total;
    if (tables.size() >= 2) {
        nb::object labels = empty_array(py, total, "int64");
        auto *label = static_cast<std::int64_t *>(array_data(labels));
        for (const auto &t : tables)
            for (std::size_t r = 0; r < t.source_rows; ++r)
                if (!partly_kept || !t.filtered || t.keep[r]) *label++ = std::int64_t(r);
        index = py.pd.attr("Index")(labels, "copy"_a = false);
    } else {
        index = py.pd.attr("RangeIndex")(tables[0].source_rows);
        if (partly_kept) {
            // keep holds one byte per row, 0 or 1, the same layout as numpy's bool, so it is
            // copied straight.
            nb::object mask = empty_array(py, source_total, "bool");
            if (tables[0].source_rows)
                std::memcpy(array_data(mask), tables[0].keep.data(), tables[0].source_rows);
            // DataFrame[bool mask] keeps the frame as it is when every value is
            // true, else takes the positions of the true values.
            index = index.attr("take")(py.np.attr("flatnonzero")(mask));
        }
    }

    nb::dict data;
    for (const StackedColumn &s : columns) {
        nb::object array;
        switch (s.type) {
            // stack_columns leaves int64 only when every file has the column as int64, so each
            // part here is present.
            case ColumnType::Int64: {
                array = empty_array(py, total, "int64");
                auto *out = static_cast<std::int64_t *>(array_data(array));
                for (std::size_t f = 0; f < tables.size(); ++f) {
                    // An empty part may hold no buffer at all (memcpy from null is UB).
                    if (tables[f].rows)
                        std::memcpy(out, s.parts[f]->ints.data(),
                                    tables[f].rows * sizeof(std::int64_t));
                    out += tables[f].rows;
                }
                break;
            }
            // Per file: NaN where the column is absent, int64 cells converted one by one, float64
            // cells copied whole.
            case ColumnType::Float64: {
                array = empty_array(py, total, "float64");
                auto *out = static_cast<double *>(array_data(array));
                for (std::size_t f = 0; f < tables.size(); ++f) {
                    const csv::Column *part = s.parts[f];
                    const std::size_t n = tables[f].rows;
                    if (!part) {
                        std::fill(out, out + n, std::numeric_limits<double>::quiet_NaN());
                    } else if (part->type == ColumnType::Int64) {
                        for (std::size_t r = 0; r < n; ++r)
                            out[r] = static_cast<double>(part->ints[r]);
                    } else if (n) {
                        std::memcpy(out, part->floats.data(), n * sizeof(double));
                    }
                    out += n;
                }
                break;
            }
            case ColumnType::Text: {
                std::vector<std::size_t> rows;
                for (const auto &t : tables) rows.push_back(t.rows);
                array = text_column(py, s.parts, rows);
                break;
            }
        }
        data[nb::str(s.name.data(), s.name.size())] = array;
    }
    // The dict keeps `columns` order, which is the order of the result's columns.
    return py.pd.attr("DataFrame")(data, "index"_a = index);
}

// The plain pandas steps on per-file tables: stack, then filter by text.
nb::object pandas_stack(const Py &py, nb::list frames, const std::optional<std::string> &lower,
                        const std::optional<std::string> &upper, const std::string &time_column,
                        bool skip_empty_files) {
    // pd.concat of no tables raises, so with empty files left out an empty table stands for none.
    if (skip_empty_files && nb::len(frames) == 0) return py.pd.attr("DataFrame")();
    // With empty files left out, a single table is the stacking's result as it is.
    nb::object data = skip_empty_files && nb::len(frames) == 1 ? nb::object(frames[0])
                                                               : py.pd.attr("concat")(frames);
    // Without bounds the stacking is the result, and the time column is not looked up.
    if (!lower && !upper) return data;
    nb::object key = data[nb::str(time_column.data(), time_column.size())];
    nb::object mask;
    // Bounds compare as text and are inclusive; with both given, the two masks are joined with &.
    if (lower) mask = key.attr("__ge__")(nb::str(lower->data(), lower->size()));
    if (upper) {
        nb::object below = key.attr("__le__")(nb::str(upper->data(), upper->size()));
        mask = mask.is_valid() ? mask.attr("__and__")(below) : below;
    }
    return data[mask];
}

// The core treats as missing the same cell texts that pandas' reader does by default.
std::vector<std::string> default_na_values() {
    nb::object values = nb::module_::import_("pandas._libs.parsers").attr("STR_NA_VALUES");
    std::vector<std::string> out;
    for (nb::handle v : values) out.push_back(nb::cast<std::string>(v));
    return out;
}

}  // namespace

LoaderContext::LoaderContext()
    : pd(nb::module_::import_("pandas")),
      np(nb::module_::import_("numpy")),
      nan(np.attr("nan")),
      na_values(default_na_values()) {
    // A one-column CSV with the text cell "x" shows the dtype this pandas gives text columns.
    nb::object probe = pd.attr("read_csv")(nb::module_::import_("io").attr("StringIO")("t\nx\n"));
    text_dtype = probe["t"].attr("dtype");
    text_is_object = text_dtype.equal(np.attr("dtype")("O"));
    // Only StringDtype has `storage`; without it the getattr gives None, which never equals
    // "pyarrow".
    nb::object storage = nb::getattr(text_dtype, "storage", nb::none());
    text_is_arrow = !text_is_object && storage.equal(nb::str("pyarrow"));
}

namespace {

csv::ReadOptions read_options(const Py &py, const std::optional<std::string> &lower,
                              const std::optional<std::string> &upper,
                              const std::string &time_column) {
    csv::ReadOptions options;
    options.na_values = py.na_values;
    options.filter_column = time_column;
    options.lower = lower;
    options.upper = upper;
    return options;
}

}  // namespace

ReadFiles read_files(const LoaderContext &py, std::vector<nb::object> paths,
                     const std::optional<std::string> &lower,
                     const std::optional<std::string> &upper, bool probe_header,
                     const std::string &time_column) {
    csv::ReadOptions options = read_options(py, lower, upper, time_column);
    options.probe_header = probe_header;
    ReadFiles files;
    files.paths = std::move(paths);
    // File-system paths as the OS sees them (os.fsencode keeps undecodable names).
    nb::object fsencode = nb::module_::import_("os").attr("fsencode");
    files.native_paths.reserve(files.paths.size());
    for (const nb::object &p : files.paths) {
        // os.fsencode gives bytes; copying them with their size keeps every byte of the name.
        nb::bytes raw = nb::borrow<nb::bytes>(fsencode(p));
        files.native_paths.emplace_back(raw.c_str(), raw.size());
    }
    {
        // The parse touches only C++ values (paths and options), so the GIL is released around it.
        nb::gil_scoped_release unlocked;
        files.tables = csv::read_csv_files(files.native_paths, options);
    }
    return files;
}

LoadedFiles stack_files(const LoaderContext &py, ReadFiles &files,
                        const std::optional<std::string> &lower,
                        const std::optional<std::string> &upper, bool skip_empty_files,
                        const std::string &time_column, bool filter_with_pandas) {
    // Non-empty files are moved forward in place, keeping order and the three vectors aligned by
    // index.
    if (skip_empty_files) {
        // Header-only files would be left out of the stacking anyway.
        std::size_t kept = 0;
        for (std::size_t f = 0; f < files.tables.size(); ++f) {
            if (files.tables[f].header_only) continue;
            if (kept != f) {
                files.tables[kept] = std::move(files.tables[f]);
                files.paths[kept] = std::move(files.paths[f]);
                files.native_paths[kept] = std::move(files.native_paths[f]);
            }
            ++kept;
        }
        files.tables.resize(kept);
        files.paths.resize(kept);
        files.native_paths.resize(kept);
    }
    std::vector<csv::Table> &tables = files.tables;
    const bool want_filter = lower.has_value() || upper.has_value();
    bool native = !tables.empty();
    // The core stacks only when every file was parsed by it and, with bounds, was also filtered by
    // it.
    for (const auto &t : tables) native &= !t.fallback && (!want_filter || t.filtered);
    std::vector<StackedColumn> columns;
    if (native) {
        columns = stack_columns(tables);
        for (const auto &s : columns) native &= !s.mixed_text;
    }
    if (native) {
        std::size_t source_rows = 0;
        for (const auto &t : tables) source_rows += t.source_rows;
        // The stacked table is built from the parsed rows; `source_rows` counts them before the
        // filter.
        return {stacked_frame(py, tables, columns, want_filter), source_rows};
    }

    // Per-file tables (every row), stacked and filtered by pandas.
    csv::ReadOptions all_rows = read_options(py, std::nullopt, std::nullopt, time_column);
    std::size_t source_rows = 0;
    nb::list frames;
    for (std::size_t f = 0; f < tables.size(); ++f) {
        // A file filtered while parsing is parsed again with every row, since pandas filters after
        // stacking.
        if (tables[f].filtered) {
            // Re-read without the filter: pandas must see every row.
            nb::gil_scoped_release unlocked;
            tables[f] = csv::read_csv_file(files.native_paths[f], all_rows);
        }
        nb::object frame =
            tables[f].fallback ? py.pd.attr("read_csv")(files.paths[f]) : file_frame(py, tables[f]);
        std::size_t rows = nb::len(nb::object(frame.attr("index")));
        source_rows += rows;
        // Empty files still add to `source_rows` before being left out.
        if (skip_empty_files && rows == 0) continue;
        frames.append(frame);
    }
    // The stacked table comes back unfiltered, `filtered` false, for the caller's own steps.
    if (!filter_with_pandas)
        return {pandas_stack(py, frames, std::nullopt, std::nullopt, time_column, skip_empty_files),
                source_rows, false};
    return {pandas_stack(py, frames, lower, upper, time_column, skip_empty_files), source_rows};
}

LoadedFiles load_ticker_files(const std::vector<nb::object> &paths,
                              const std::optional<std::string> &lower,
                              const std::optional<std::string> &upper, bool skip_empty_files,
                              const std::string &time_column) {
    // Each call makes its own context, so the text dtype probe runs once per load.
    LoaderContext py;
    ReadFiles files = read_files(py, paths, lower, upper, false, time_column);
    return stack_files(py, files, lower, upper, skip_empty_files, time_column);
}

void register_native_loader(nb::module_ m) {
    m.def(
        "_load_csv_files",
        [](nb::handle paths, nb::handle time_lower, nb::handle time_upper, bool skip_empty) {
            // Arguments are checked before any Python objects are read as strings.
            require_list(paths, "paths");
            require_str(time_lower, "time_lower", true);
            require_str(time_upper, "time_upper", true);
            std::vector<nb::object> items;
            for (nb::handle p : paths) {
                require_str(p, "paths", false);
                items.push_back(nb::borrow(p));
            }
            std::optional<std::string> lower, upper;
            if (!time_lower.is_none()) lower = to_string(time_lower);
            if (!time_upper.is_none()) upper = to_string(time_upper);
            // Only the table is returned; `source_rows` and `filtered` stay on the C++ side.
            return load_ticker_files(items, lower, upper, skip_empty).frame;
        },
        arg("paths"), arg("time_lower") = nb::none(), arg("time_upper") = nb::none(),
        nb::arg("skip_empty") = false,
        nb::sig("def _load_csv_files(paths: List[str], time_lower: Optional[str] = None, "
                "time_upper: Optional[str] = None, skip_empty: bool = False) -> pd.DataFrame"),
        "Read CSV files and stack them like pd.concat([pd.read_csv(p) for p in paths]),\n"
        "keeping the rows whose time_key text lies in [time_lower, time_upper].");
}

}  // namespace kelvane
