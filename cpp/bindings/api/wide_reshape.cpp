#include "wide_reshape.h"

#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <kelvane/wide_table.h>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

namespace nb = nanobind;
using namespace nb::literals;

namespace kelvane {

namespace {

template <typename T>
using Vector = nb::ndarray<T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Matrix = nb::ndarray<double, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

// A measure column as plain memory: the array that owns it and the view the
// core reads.
struct NumericColumn {
    nb::object array;
    MeasureColumn view;
};

bool has_item(nb::handle container, const char *item) {
    int found = PySequence_Contains(container.ptr(), nb::str(item).ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool is_numpy_dtype(nb::handle dtype, nb::handle np) {
    return nb::isinstance(dtype, np.attr("dtype"));
}

// The column as contiguous int64 or float64 memory; nullopt for any other
// dtype (extension dtypes, bool, other widths, object).
std::optional<NumericColumn> numeric_column(nb::handle series, nb::handle np) {
    nb::object dtype = series.attr("dtype");
    if (!is_numpy_dtype(dtype, np) || nb::cast<int>(dtype.attr("itemsize")) != 8)
        return std::nullopt;
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    if (kind != "f" && kind != "i") return std::nullopt;
    NumericColumn column;
    column.array = np.attr("ascontiguousarray")(series.attr("to_numpy")());
    if (kind == "f") {
        column.view.f64 = nb::cast<Vector<const double>>(column.array).data();
    } else {
        column.view.i64 = nb::cast<Vector<const std::int64_t>>(column.array).data();
    }
    return column;
}

bool contains_column(nb::handle frame, nb::handle name) {
    int found = PySequence_Contains(nb::object(frame.attr("columns")).ptr(), name.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

// Position of `name` in `measures`, or -1.
Py_ssize_t position_in(nb::handle measures, nb::handle name) {
    Py_ssize_t n = PyList_Size(measures.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
        int equal = PyObject_RichCompareBool(PyList_GetItem(measures.ptr(), i), name.ptr(), Py_EQ);
        if (equal < 0) throw nb::python_error();
        if (equal) return i;
    }
    return -1;
}

// The column axis as pivot_table labels it: the distinct tickers, sorted, in
// the index type the ID column gives (a string dtype is kept; object columns
// of texts get the default inference, as the group keys do).
std::optional<nb::object> ticker_axis(nb::handle pd, nb::handle id_dtype, nb::handle np,
                                      nb::handle sorted_tickers) {
    if (is_numpy_dtype(id_dtype, np)) {
        if (nb::cast<std::string>(id_dtype.attr("kind")) != "O") return std::nullopt;
        return pd.attr("Index")(sorted_tickers, "name"_a = "ID");
    }
    if (!nb::isinstance(id_dtype, pd.attr("StringDtype"))) return std::nullopt;
    return pd.attr("Index")(sorted_tickers, "dtype"_a = id_dtype, "name"_a = "ID");
}

// A table of the long rows and the runs of rows it holds for each ticker.
struct Part {
    nb::handle frame;
    std::vector<std::pair<TickerRows, std::size_t>> runs;  // (ticker, rows), first row
};

// The name `target` has after renaming the table's columns with `rename`;
// the source column's name, or nullopt when no column gets that name.
std::optional<nb::object> source_column(nb::handle columns, nb::handle rename, const char *target) {
    nb::str wanted(target);
    for (nb::handle name : columns) {
        PyObject *mapped = PyDict_GetItemWithError(rename.ptr(), name.ptr());
        if (!mapped && PyErr_Occurred()) throw nb::python_error();
        if (nb::handle(mapped ? mapped : name.ptr()).equal(wanted)) return nb::borrow(name);
    }
    return std::nullopt;
}

// The wide table from the long rows held by `parts` (all with the same
// columns and dtypes), their columns named after renaming with `rename`.
std::optional<nb::object> reshape_parts(const std::vector<Part> &parts, nb::handle rename,
                                        nb::handle measures, nb::handle flds,
                                        const UnlabelledTables *unlabelled = nullptr) {
    nb::module_ pd = nb::module_::import_("pandas");
    nb::module_ np = nb::module_::import_("numpy");
    if (parts.empty()) return std::nullopt;
    std::size_t n_rows = 0;
    for (const auto &part : parts)
        for (const auto &run : part.runs) n_rows += run.first.rows;
    if (n_rows == 0) return std::nullopt;

    // Labels (after renaming): one level of unique column names, none of them
    // the names the melt creates, over all parts (as stacking would unite
    // them: a renamed name must come from one source name only).
    nb::handle first = parts.front().frame;
    nb::object columns = first.attr("columns");
    nb::dict source_of;  // renamed name -> source name, over all parts
    for (const auto &part : parts) {
        nb::object part_columns = part.frame.attr("columns");
        if (nb::cast<int>(part_columns.attr("nlevels")) != 1) return std::nullopt;
        nb::list renamed;
        for (nb::handle name : part_columns) {
            PyObject *mapped = PyDict_GetItemWithError(rename.ptr(), name.ptr());
            if (!mapped && PyErr_Occurred()) throw nb::python_error();
            nb::handle target(mapped ? mapped : name.ptr());
            PyObject *known = PyDict_GetItemWithError(source_of.ptr(), target.ptr());
            if (!known && PyErr_Occurred()) throw nb::python_error();
            if (known && !nb::handle(known).equal(name)) return std::nullopt;
            if (!known) source_of[target] = name;
            renamed.append(target);
        }
        if (unlabelled) {
            // The label column each table would get last.
            nb::str name(unlabelled->column);
            if (contains_column(part.frame, name)) return std::nullopt;
            PyObject *mapped = PyDict_GetItemWithError(rename.ptr(), name.ptr());
            if (!mapped && PyErr_Occurred()) throw nb::python_error();
            nb::handle target(mapped ? mapped : name.ptr());
            PyObject *known = PyDict_GetItemWithError(source_of.ptr(), target.ptr());
            if (!known && PyErr_Occurred()) throw nb::python_error();
            if (known && !nb::handle(known).equal(name)) return std::nullopt;
            if (!known) source_of[target] = name;
            renamed.append(target);
        }
        nb::object unique = nb::steal(PySet_New(renamed.ptr()));
        if (!unique.is_valid()) throw nb::python_error();
        if (nb::len(unique) != nb::len(renamed)) return std::nullopt;
    }
    if (source_of.contains("FLDS") || source_of.contains("ActualValue")) return std::nullopt;

    auto date_name = source_column(columns, rename, "DATE");
    std::optional<nb::object> id_name;
    if (unlabelled) {
        PyObject *mapped = PyDict_GetItemWithError(rename.ptr(), nb::str(unlabelled->column).ptr());
        if (!mapped && PyErr_Occurred()) throw nb::python_error();
        if (!mapped || !nb::handle(mapped).equal(nb::str("ID"))) return std::nullopt;
    } else {
        id_name = source_column(columns, rename, "ID");
        if (!id_name) return std::nullopt;
    }
    if (!date_name) return std::nullopt;

    // Every measure is melted, so every one must be a plain numeric column
    // (a missing one makes the melt raise its KeyError).
    const std::size_t n_measures = nb::len(measures);
    std::vector<nb::object> measure_names;
    for (nb::handle name : measures) {
        auto source = source_column(columns, rename, nb::cast<std::string>(name).c_str());
        if (!source) return std::nullopt;
        measure_names.push_back(*source);
    }

    // The columns the reshaping reads are in every part with one dtype, so
    // stacking would keep them as they are (other columns play no part in
    // the pivot).
    std::vector<nb::object> used{*date_name};
    if (id_name) used.push_back(*id_name);
    used.insert(used.end(), measure_names.begin(), measure_names.end());
    for (const auto &name : used) {
        nb::object dtype = first[name].attr("dtype");
        for (const auto &part : parts) {
            if (!contains_column(part.frame, name)) return std::nullopt;
            nb::object column = part.frame[name];
            // A repeated label selects a table, not a column.
            if (!nb::hasattr(column, "dtype") || !column.attr("dtype").equal(dtype))
                return std::nullopt;
        }
    }

    // Requested fields: plain texts of the measure list.
    std::vector<std::size_t> field_of_block;
    for (nb::handle name : flds) {
        if (!PyUnicode_CheckExact(name.ptr())) return std::nullopt;
        Py_ssize_t pos = position_in(measures, name);
        if (pos < 0) return std::nullopt;
        field_of_block.push_back(static_cast<std::size_t>(pos));
    }

    // Bar times: naive datetime64.
    nb::object date_dtype = first[*date_name].attr("dtype");
    if (!is_numpy_dtype(date_dtype, np) || nb::cast<std::string>(date_dtype.attr("kind")) != "M")
        return std::nullopt;

    // Tickers: plain texts; one column per distinct one, in sorted order.
    nb::dict distinct;
    for (const auto &part : parts)
        for (const auto &run : part.runs) {
            if (!PyUnicode_CheckExact(run.first.ticker.ptr())) return std::nullopt;
            if (run.first.rows) distinct[run.first.ticker] = nb::none();
        }
    nb::list sorted_tickers = nb::steal<nb::list>(PySequence_List(distinct.ptr()));
    if (PyList_Sort(sorted_tickers.ptr()) != 0) throw nb::python_error();
    nb::object id_dtype =
        unlabelled ? unlabelled->dtype : nb::object(first[*id_name].attr("dtype"));
    auto column_axis = ticker_axis(pd, id_dtype, np, sorted_tickers);
    if (!column_axis) return std::nullopt;
    nb::dict column_of;
    for (std::size_t i = 0; i < nb::len(sorted_tickers); ++i)
        column_of[nb::object(sorted_tickers[i])] = nb::int_(i);
    const std::size_t n_columns = nb::len(sorted_tickers);

    // The memory of every part's columns, and the runs pointing into it.
    std::vector<nb::object> owners;
    std::vector<TickerBlock> blocks;
    for (const auto &part : parts) {
        nb::object dates = np.attr("ascontiguousarray")(part.frame[*date_name].attr("to_numpy")());
        owners.push_back(dates.attr("view")("int64"));
        const std::int64_t *times = nb::cast<Vector<const std::int64_t>>(owners.back()).data();
        std::vector<MeasureColumn> values;
        for (const auto &name : measure_names) {
            auto column = numeric_column(part.frame[name], np);
            if (!column) return std::nullopt;
            owners.push_back(column->array);
            values.push_back(column->view);
        }
        for (const auto &[ticker, first_row] : part.runs) {
            if (!ticker.rows) continue;
            TickerBlock block;
            block.rows = ticker.rows;
            block.column = nb::cast<std::size_t>(column_of[ticker.ticker]);
            block.times = times + first_row;
            for (const auto &v : values)
                block.measures.push_back(
                    {v.f64 ? v.f64 + first_row : nullptr, v.i64 ? v.i64 + first_row : nullptr});
            blocks.push_back(std::move(block));
        }
    }

    // Grouping and placement, without the GIL; missing values and NaT are
    // left to pandas.
    std::optional<WideGrid> grid;
    bool missing = false;
    {
        nb::gil_scoped_release release;
        for (const auto &block : blocks)
            for (std::size_t i = 0; i < block.rows && !missing; ++i)
                missing = block.times[i] == std::numeric_limits<std::int64_t>::min();
        if (!missing) {
            grid.emplace(std::move(blocks), n_columns);
            for (std::size_t m = 0; m < n_measures && !missing; ++m) missing = grid->has_missing(m);
        }
    }
    if (missing) return std::nullopt;

    const std::size_t n_times = grid->times().size();
    const std::size_t n_cells = field_of_block.size() * n_times;
    nb::object cells = np.attr("empty")(nb::make_tuple(n_columns, n_cells), "dtype"_a = "float64");
    double *out = nb::cast<Matrix>(cells).data();
    nb::object field_codes = np.attr("empty")(n_cells, "dtype"_a = "int64");
    nb::object time_codes = np.attr("empty")(n_cells, "dtype"_a = "int64");
    nb::object time_level = np.attr("empty")(n_times, "dtype"_a = "int64");
    std::int64_t *field_code = nb::cast<Vector<std::int64_t>>(field_codes).data();
    std::int64_t *time_code = nb::cast<Vector<std::int64_t>>(time_codes).data();
    std::int64_t *time_value = nb::cast<Vector<std::int64_t>>(time_level).data();
    bool exact = true;
    {
        nb::gil_scoped_release release;
        std::copy(grid->times().begin(), grid->times().end(), time_value);
        // Each distinct field is computed once; a repeated one is copied.
        std::vector<std::ptrdiff_t> first_block(n_measures, -1);
        for (std::size_t b = 0; b < field_of_block.size() && exact; ++b) {
            const std::size_t field = field_of_block[b];
            double *block = out + b * n_times;
            if (first_block[field] < 0) {
                exact = grid->fill_means(field, block, n_cells);
                first_block[field] = static_cast<std::ptrdiff_t>(b);
            } else {
                const double *source = out + first_block[field] * n_times;
                for (std::size_t c = 0; c < n_columns; ++c)
                    std::memcpy(block + c * n_cells, source + c * n_cells,
                                n_times * sizeof(double));
            }
            for (std::size_t k = 0; k < n_times; ++k) {
                field_code[b * n_times + k] = static_cast<std::int64_t>(field);
                time_code[b * n_times + k] = static_cast<std::int64_t>(k);
            }
        }
    }
    if (!exact) return std::nullopt;

    nb::list levels, codes, names;
    levels.append(pd.attr("Index")(measures, "name"_a = "FLDS"));
    levels.append(pd.attr("DatetimeIndex")(time_level.attr("view")(date_dtype), "name"_a = "DATE"));
    codes.append(field_codes);
    codes.append(time_codes);
    names.append("FLDS");
    names.append("DATE");
    nb::object index = pd.attr("MultiIndex")("levels"_a = levels, "codes"_a = codes,
                                             "names"_a = names, "verify_integrity"_a = false);
    return pd.attr("DataFrame")(cells.attr("T"), "index"_a = index, "columns"_a = *column_axis,
                                "copy"_a = false);
}

}  // namespace

std::optional<nb::object> reshape_wide_direct(nb::handle bars, nb::handle measures, nb::handle flds,
                                              const std::vector<TickerRows> &blocks) {
    Part part{bars, {}};
    std::size_t row = 0;
    for (const auto &block : blocks) {
        part.runs.push_back({block, row});
        row += block.rows;
    }
    if (nb::len(bars) != row) return std::nullopt;
    return reshape_parts({part}, nb::dict(), measures, flds);
}

std::optional<nb::object> reshape_wide_from_tables(nb::handle tables, nb::handle rename,
                                                   nb::handle measures, nb::handle flds,
                                                   const std::vector<TickerRows> &blocks,
                                                   const UnlabelledTables *unlabelled) {
    if (nb::len(tables) != blocks.size()) return std::nullopt;
    std::vector<Part> parts;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        nb::handle table = PyList_GetItem(tables.ptr(), static_cast<Py_ssize_t>(i));
        if (!table) throw nb::python_error();
        if (nb::len(table) != blocks[i].rows) return std::nullopt;
        parts.push_back({table, {{blocks[i], 0}}});
    }
    return reshape_parts(parts, rename, measures, flds, unlabelled);
}

}  // namespace kelvane
