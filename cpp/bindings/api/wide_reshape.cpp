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

bool has_missing(const MeasureColumn &column, std::size_t n) {
    if (!column.f64) return false;
    for (std::size_t i = 0; i < n; ++i)
        if (std::isnan(column.f64[i])) return true;
    return false;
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

}  // namespace

std::optional<nb::object> reshape_wide_direct(nb::handle bars, nb::handle measures, nb::handle flds,
                                              const std::vector<TickerRows> &blocks) {
    nb::module_ pd = nb::module_::import_("pandas");
    nb::module_ np = nb::module_::import_("numpy");

    std::size_t n_rows = 0;
    for (const auto &block : blocks) n_rows += block.rows;
    if (n_rows == 0 || nb::len(bars) != n_rows) return std::nullopt;

    // Labels: one level of unique column names, none of them the names the
    // melt creates.
    nb::object columns = bars.attr("columns");
    if (nb::cast<int>(columns.attr("nlevels")) != 1 || !nb::cast<bool>(columns.attr("is_unique")))
        return std::nullopt;
    if (has_item(columns, "FLDS") || has_item(columns, "ActualValue") ||
        !has_item(columns, "DATE") || !has_item(columns, "ID"))
        return std::nullopt;

    // Every measure is melted, so every one must be a plain numeric column
    // (a missing one makes the melt raise its KeyError).
    const std::size_t n_measures = nb::len(measures);
    std::vector<NumericColumn> values;
    for (nb::handle name : measures) {
        if (!has_item(columns, nb::cast<std::string>(name).c_str())) return std::nullopt;
        auto column = numeric_column(bars[name], np);
        if (!column) return std::nullopt;
        values.push_back(std::move(*column));
    }

    // Requested fields: plain texts of the measure list.
    std::vector<std::size_t> field_of_block;
    for (nb::handle name : flds) {
        if (!PyUnicode_CheckExact(name.ptr())) return std::nullopt;
        Py_ssize_t pos = position_in(measures, name);
        if (pos < 0) return std::nullopt;
        field_of_block.push_back(static_cast<std::size_t>(pos));
    }

    // Bar times: naive datetime64 without NaT.
    nb::object dates = bars["DATE"];
    nb::object date_dtype = dates.attr("dtype");
    if (!is_numpy_dtype(date_dtype, np) || nb::cast<std::string>(date_dtype.attr("kind")) != "M")
        return std::nullopt;
    nb::object date_array = np.attr("ascontiguousarray")(dates.attr("to_numpy")());
    nb::object date_ints = date_array.attr("view")("int64");
    const std::int64_t *times = nb::cast<Vector<const std::int64_t>>(date_ints).data();

    // Tickers: plain texts; one column per distinct one, in sorted order.
    nb::dict distinct;
    for (const auto &block : blocks) {
        if (!PyUnicode_CheckExact(block.ticker.ptr())) return std::nullopt;
        if (block.rows) distinct[block.ticker] = nb::none();
    }
    nb::list sorted_tickers = nb::steal<nb::list>(PySequence_List(distinct.ptr()));
    if (PyList_Sort(sorted_tickers.ptr()) != 0) throw nb::python_error();
    auto column_axis = ticker_axis(pd, bars["ID"].attr("dtype"), np, sorted_tickers);
    if (!column_axis) return std::nullopt;
    nb::dict column_of;
    for (std::size_t i = 0; i < nb::len(sorted_tickers); ++i)
        column_of[nb::object(sorted_tickers[i])] = nb::int_(i);
    std::vector<TickerBlock> runs;
    for (const auto &block : blocks)
        if (block.rows)
            runs.push_back({block.rows, nb::cast<std::size_t>(column_of[block.ticker])});
    const std::size_t n_columns = nb::len(sorted_tickers);

    // Grouping and placement, without the GIL.
    std::optional<WideGrid> grid;
    bool missing = false;
    {
        nb::gil_scoped_release release;
        for (const auto &column : values) missing = missing || has_missing(column.view, n_rows);
        if (!missing) {
            for (std::size_t i = 0; i < n_rows; ++i)
                if (times[i] == std::numeric_limits<std::int64_t>::min()) missing = true;  // NaT
        }
        if (!missing) grid.emplace(times, runs, n_columns);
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
                exact = grid->fill_means(values[field].view, block, n_cells);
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

}  // namespace kelvane
