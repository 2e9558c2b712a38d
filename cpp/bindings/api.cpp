// kelvane_data.from_localcsv.api: historical bars from a local store of CSV files.
//
// A store root holds one directory per ticker.  A daily store (its path
// contains "K_1D") keeps one "ohlcv.csv" per ticker; an intraday store keeps
// one file per day whose name ends in the date ("...2024-03-15.csv").  A
// request reads each ticker's files, filters them to the range (comparing the
// bar-time texts), back-adjusts continuous futures series at their rolls and
// reshapes all tickers into one table.
//
// The work per ticker is split into separate steps so that each can be
// replaced on its own (in particular the loading and stacking of a ticker's
// files, `load_day_files`):
//   list + select day files -> load and stack -> sort -> range filter ->
//   to_datetime -> dropna -> renumber -> roll adjustment -> label.
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>

#include <kelvane/iso_datetime.h>
#include <kelvane/roll_adjust.h>
#include <climits>
#include <optional>
#include <string>
#include <vector>

#include "api/bar_times.h"
#include "api/long_table.h"
#include "api/native_loader.h"
#include "api/wide_reshape.h"
#include "common/conventions.h"
#include "common/module.h"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char *const kTimeKey = "time_key";
const char *const kIntradayFields[] = {"PX_OPEN", "PX_HIGH",   "PX_LOW",
                                       "PX_LAST", "PX_VOLUME", "NUM_TRDS"};
const char *const kDailyFields[] = {"PX_OPEN", "PX_HIGH", "PX_LOW", "PX_LAST", "PX_VOLUME"};
// Layouts accepted for request dates, most precise first.
const char *const kDateLayouts[] = {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d %H",
                                    "%Y-%m-%d"};
// Price columns scaled at rolls, in the order they are scaled.
const char *const kPriceColumns[] = {"close", "open", "high", "low"};

// The module object.  Functions look its globals up at call time (`pd`, `os`,
// `csv`, `datetime`, `timedelta`), as a module written in Python would.  The
// single-initialisation guard keeps the module alive for the process.
PyObject *g_module = nullptr;

nb::object global(const char *name) { return nb::getattr(nb::handle(g_module), name); }

// Raises `type` with a message built by PyUnicode_FromFormat (new reference).
[[noreturn]] void raise_with(PyObject *type, PyObject *message) {
    if (message) {
        PyErr_SetObject(type, message);
        Py_DECREF(message);
    }
    throw nb::python_error();
}

nb::object concat_text(nb::handle a, const char *b) {
    PyObject *joined = PyUnicode_FromFormat("%U%s", a.ptr(), b);
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

nb::object concat_text(nb::handle a, const char *sep, nb::handle b) {
    PyObject *joined = PyUnicode_FromFormat("%U%s%U", a.ptr(), sep, b.ptr());
    if (!joined) throw nb::python_error();
    return nb::steal(joined);
}

bool contains(nb::handle container, nb::handle item) {
    int found = PySequence_Contains(container.ptr(), item.ptr());
    if (found < 0) throw nb::python_error();
    return found == 1;
}

bool contains(nb::handle container, const char *item) { return contains(container, nb::str(item)); }

nb::object full_slice() {
    PyObject *s = PySlice_New(nullptr, nullptr, nullptr);
    if (!s) throw nb::python_error();
    return nb::steal(s);
}

nb::list measure_list(bool daily) {
    nb::list out;
    if (daily)
        for (const char *f : kDailyFields) out.append(f);
    else
        for (const char *f : kIntradayFields) out.append(f);
    return out;
}

nb::dict rename_map() {
    nb::dict m;
    m["time_key"] = "DATE";
    m["generic_ticker"] = "ID";
    m["ticker"] = "TICKER";
    m["value"] = "VALUE";
    m["open"] = "PX_OPEN";
    m["high"] = "PX_HIGH";
    m["low"] = "PX_LOW";
    m["close"] = "PX_LAST";
    m["volume"] = "PX_VOLUME";
    m["num_trds"] = "NUM_TRDS";
    return m;
}

// ---------------------------------------------------------------------------
// Files and dates
// ---------------------------------------------------------------------------

nb::list get_data_files(nb::handle data_path) {
    nb::object os = global("os");
    if (!nb::cast<bool>(os.attr("path").attr("exists")(data_path)))
        raise_with(PyExc_FileNotFoundError,
                   PyUnicode_FromFormat("Data was NOT found in %S!", data_path.ptr()));
    nb::list kept;
    nb::str suffix(".csv");
    for (nb::handle name : os.attr("listdir")(data_path))
        if (contains(name, suffix)) kept.append(name);
    return kept;
}

// UTF-8 view of a Python str; nullopt (error cleared) for texts that have no
// UTF-8 form (lone surrogates) or for non-str objects.
std::optional<std::string_view> utf8_view(nb::handle text) {
    if (!PyUnicode_Check(text.ptr())) return std::nullopt;
    Py_ssize_t size = 0;
    const char *data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

nb::object flex_strptime(nb::handle date_string) {
    kelvane::require_str(date_string, "date_string");
    nb::object datetime = global("datetime");
    // Canonical texts are read natively; everything else goes through
    // strptime itself, layout by layout, for its exact result or error.
    if (auto text = utf8_view(date_string))
        if (auto t = kelvane::parse_canonical_datetime(*text))
            return datetime(t->year, t->month, t->day, t->hour, t->minute, t->second);
    for (const char *layout : kDateLayouts) {
        try {
            return datetime.attr("strptime")(date_string, layout);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    raise_with(PyExc_ValueError,
               PyUnicode_FromFormat("Unable to parse date string: '%U' with any of the defined "
                                    "formats.",
                                    date_string.ptr()));
}

kelvane::CivilDateTime civil_of(nb::handle dt) {
    kelvane::CivilDateTime out;
    out.year = nb::cast<int>(dt.attr("year"));
    out.month = nb::cast<int>(dt.attr("month"));
    out.day = nb::cast<int>(dt.attr("day"));
    return out;
}

// The date carried by a day file's name: its last 14 characters less ".csv",
// read as "%Y-%m-%d" (strptime's own error for anything else).
kelvane::CivilDateTime file_date(nb::handle name) {
    if (auto text = utf8_view(name))
        if (auto d = kelvane::day_file_date(*text)) return *d;
    nb::object tail = name[nb::slice(nb::int_(-14), nb::none(), nb::none())];
    nb::object piece = tail.attr("replace")(".csv", "");
    return civil_of(global("datetime").attr("strptime")(piece, "%Y-%m-%d"));
}

// The request's `start` and `end`, read when first needed and kept for the
// rest of the request (reading them gives the same answer every time).
struct RequestRange {
    nb::handle start, end;
    std::optional<kelvane::CivilDateTime> start_date, end_date;
    std::optional<nb::object> lower_bound_start;  // the "start" convention's bound

    void read_dates() {
        if (start_date) return;
        auto s = civil_of(flex_strptime(start));
        auto e = civil_of(flex_strptime(end));
        start_date = s;
        end_date = e;
    }

    // Lower bound of the row filter for the "start" convention: one minute
    // before `start`, written back as text in the bar-time layout.
    nb::object start_convention_bound() {
        if (!lower_bound_start) {
            nb::object moved = flex_strptime(start) - global("timedelta")("minutes"_a = 1);
            lower_bound_start = moved.attr("strftime")("%Y-%m-%d %H:%M:%S");
        }
        return *lower_bound_start;
    }
};

// Day files of a ticker whose name date lies in [start date, end date], as
// paths in ascending order of the names.
nb::list select_day_files(nb::handle ticker_dir, nb::handle names, RequestRange &range) {
    nb::list selected;
    for (nb::handle name : names) {
        kelvane::CivilDateTime date = file_date(name);
        range.read_dates();
        if (kelvane::date_less_equal(*range.start_date, date) &&
            kelvane::date_less_equal(date, *range.end_date))
            selected.append(name);
    }
    nb::list paths;
    for (nb::handle name : nb::module_::import_("builtins").attr("sorted")(selected))
        paths.append(concat_text(ticker_dir, "/", name));
    return paths;
}

// ---------------------------------------------------------------------------
// Reading files
// ---------------------------------------------------------------------------

nb::object read_row_from_csv(nb::handle filename, nb::handle row) {
    nb::object file = nb::module_::import_("builtins").attr("open")(filename, "r");
    nb::object record;
    try {
        nb::object reader = global("csv").attr("reader")(file);
        if (row.is_none())
            throw nb::type_error("'<' not supported between instances of 'int' and 'NoneType'");
        int overflow = 0;
        long long count = PyLong_AsLongLongAndOverflow(row.ptr(), &overflow);
        if (count == -1 && PyErr_Occurred()) throw nb::python_error();
        if (overflow > 0) count = LLONG_MAX;
        if (overflow < 0 || count <= 0)
            raise_with(PyExc_UnboundLocalError,
                       PyUnicode_FromString("local variable 'data' referenced before assignment"));
        for (long long i = 0; i < count; ++i) {
            PyObject *next = PyIter_Next(reader.ptr());
            if (!next) {
                if (PyErr_Occurred()) throw nb::python_error();
                PyErr_SetNone(PyExc_StopIteration);
                throw nb::python_error();
            }
            record = nb::steal(next);
        }
    } catch (...) {
        try {
            file.attr("close")();
        } catch (nb::python_error &) {
            // The first error is the one reported.
        }
        throw;
    }
    file.attr("close")();
    return record;
}

// Two-header file: keeps the columns of the level with the largest volume
// (over that level's complete rows), "meta" excluded; ties go to the level
// met first in file order.
nb::object load_two_header_file(nb::handle path) {
    nb::object pd = global("pd");
    nb::list header, index_col;
    header.append(0);
    header.append(1);
    index_col.append(0);
    nb::object data = pd.attr("read_csv")(path, "header"_a = header, "index_col"_a = index_col);
    nb::dict volumes;  // insertion order = file order of the levels
    nb::str meta("meta");
    for (nb::handle level : data.attr("columns").attr("get_level_values")(0).attr("unique")()) {
        if (level.equal(meta) || volumes.contains(level)) continue;
        nb::object fields = data.attr("xs")(level, "level"_a = 0, "axis"_a = 1);
        volumes[level] = fields.attr("dropna")()["volume"].attr("sum")();
    }
    nb::object principal =
        nb::module_::import_("builtins").attr("max")(volumes, "key"_a = volumes.attr("get"));
    return data.attr("xs")(principal, "level"_a = 0, "axis"_a = 1).attr("reset_index")();
}

nb::object unsupported_layout(nb::handle path) {
    raise_with(PyExc_ValueError,
               PyUnicode_FromFormat("Unsupported layout of data file %R: expected a cell 'open' "
                                    "in CSV row 1 (single header) or in CSV row 2 (two headers)",
                                    path.ptr()));
}

// Header probe, then load: row 1 with a cell "open" is a single-header file,
// else row 2 with a cell "open" a two-header file; anything else is refused.
nb::object load_data_file(nb::handle path) {
    if (contains(read_row_from_csv(path, nb::int_(1)), "open"))
        return global("pd").attr("read_csv")(path);
    if (contains(read_row_from_csv(path, nb::int_(2)), "open")) return load_two_header_file(path);
    return unsupported_layout(path);
}

// Loads a file whose layout the native probe found; Unknown runs the probe above.
nb::object load_data_file(nb::handle path, kelvane::csv::HeaderLayout layout) {
    using kelvane::csv::HeaderLayout;
    if (layout == HeaderLayout::SingleHeader) return global("pd").attr("read_csv")(path);
    if (layout == HeaderLayout::TwoHeader) return load_two_header_file(path);
    return load_data_file(path);
}

// The row filter's bounds as UTF-8 texts, for the native loader (which
// compares bytes: the order of UTF-8 bytes is the code-point order of str
// comparison); unset when a bound has no UTF-8 form.
struct TextBounds {
    std::optional<std::string> lower, upper;
    bool usable() const { return lower && upper; }
};

// The bounds for the native loader.  A bound that cannot be computed (its
// error is raised by the query's own filter step, after the files are read,
// as the plain steps would) leaves them unusable.
TextBounds text_bounds(RequestRange &range, bool start_convention) {
    TextBounds bounds;
    nb::object lower;
    try {
        lower = start_convention ? range.start_convention_bound() : nb::borrow(range.start);
    } catch (nb::python_error &) {
        return bounds;
    }
    if (auto text = utf8_view(lower)) bounds.lower = std::string(*text);
    if (auto text = utf8_view(range.end)) bounds.upper = std::string(*text);
    return bounds;
}

// True when Python opens text files as UTF-8 (what the native header probe
// assumes of the Python probe's open()).
bool text_files_are_utf8() {
    nb::object encoding = nb::module_::import_("locale").attr("getpreferredencoding")(false);
    nb::object name = nb::module_::import_("codecs").attr("lookup")(encoding).attr("name");
    return name.equal(nb::str("utf-8"));
}

// A ticker's stacked day files; `filtered` when the row filter was applied
// while loading (then only the rows within the bounds are in `data`).
struct DayFiles {
    nb::object data;
    bool has_rows;  // some selected file has data rows (before any filter)
    bool filtered;
};

// Per file, in the given order: header probe and load; stacked row-wise,
// each keeping its own row labels.  A file without data rows contributes
// nothing (neither rows nor columns nor a change of column type).  Gives an
// empty table when no file has rows.
DayFiles load_and_stack(const std::vector<nb::object> &paths,
                        const std::vector<kelvane::csv::HeaderLayout> &layouts) {
    nb::list frames;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        nb::object frame = load_data_file(paths[i], layouts[i]);
        if (nb::len(nb::object(frame.attr("index"))) > 0) frames.append(frame);
    }
    nb::object pd = global("pd");
    if (nb::len(frames) == 0) return {pd.attr("DataFrame")(), false, false};
    if (nb::len(frames) == 1) return {frames[0], true, false};
    return {pd.attr("concat")(frames), true, false};
}

// Loads the selected day files of one ticker and stacks them in the given
// order.  When every file is certainly single-header (native probe), the
// native loader reads, stacks and filters them in one step; the filter
// before the (stable) sort keeps the same rows in the same order as after
// it.  Anything else is probed and loaded file by file as above.
// With `finished`, the ticker's remaining per-ticker steps are tried on the
// parsed files first; when that succeeds the table is not built at all
// (`data` stays unset).
struct FinishNatively {
    nb::handle ticker;
    kelvane::TimeResolutions *resolutions;
    std::optional<kelvane::NativeTickerBars> bars;
};

DayFiles load_day_files(nb::handle path_list, const TextBounds &bounds, bool native_probe,
                        std::optional<kelvane::LoaderContext> &context,
                        FinishNatively *finished = nullptr) {
    using kelvane::csv::HeaderLayout;
    std::vector<nb::object> paths;
    for (nb::handle p : path_list) paths.push_back(nb::borrow(p));
    std::vector<HeaderLayout> layouts(paths.size(), HeaderLayout::Unknown);
    if (!native_probe || !bounds.usable() || paths.empty()) return load_and_stack(paths, layouts);

    if (!context) context.emplace();
    kelvane::ReadFiles files =
        kelvane::read_files(*context, paths, bounds.lower, bounds.upper, true);
    bool all_single = true;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        layouts[i] = files.tables[i].layout;
        all_single &= layouts[i] == HeaderLayout::SingleHeader;
    }
    if (!all_single) return load_and_stack(paths, layouts);
    if (finished) {
        finished->bars = kelvane::prepare_ticker_bars(*context, files.tables, finished->ticker,
                                                      *finished->resolutions);
        if (finished->bars) return {nb::object(), true, true};
    }
    kelvane::LoadedFiles loaded = kelvane::stack_files(
        *context, files, bounds.lower, bounds.upper, true, kTimeKey, /*filter_with_pandas=*/false);
    return {loaded.frame, loaded.source_rows > 0, loaded.filtered};
}

// ---------------------------------------------------------------------------
// Per-ticker steps
// ---------------------------------------------------------------------------

// `frame[name] = value`.  pandas 2.2 guesses chained assignment from the
// table's reference count and warns when it is low, which it always is when
// the assignment comes from native code; the extra references held here keep
// the count at what a Python caller's local variable gives.
void assign_column(nb::handle frame, const char *name, nb::handle value) {
    nb::object extra1 = nb::borrow(frame), extra2 = nb::borrow(frame), extra3 = nb::borrow(frame);
    if (PyObject_SetItem(frame.ptr(), nb::str(name).ptr(), value.ptr()) != 0)
        throw nb::python_error();
}

// The dtype the label column gets when `ticker` is assigned to a table.
nb::object label_dtype(nb::handle ticker) {
    nb::object pd = global("pd");
    nb::object probe = pd.attr("DataFrame")("index"_a = pd.attr("RangeIndex")(1));
    assign_column(probe, "generic_ticker", ticker);
    return probe["generic_ticker"].attr("dtype");
}

nb::object sort_by_time(nb::handle data) {
    // Already in order (the usual case: files read in date order): the sort
    // would return the same rows in the same order.
    if (kelvane::texts_in_order(data[kTimeKey])) return nb::borrow(data);
    // Stable, so rows with equal times keep the order their files were read in.
    nb::list by;
    by.append(kTimeKey);
    return data.attr("sort_values")("by"_a = by, "kind"_a = "stable");
}

nb::object filter_range(nb::handle data, nb::handle lower, nb::handle end) {
    nb::object times = data[kTimeKey];
    nb::object at_or_after = nb::steal(PyObject_RichCompare(times.ptr(), lower.ptr(), Py_GE));
    if (!at_or_after) throw nb::python_error();
    nb::object at_or_before = nb::steal(PyObject_RichCompare(times.ptr(), end.ptr(), Py_LE));
    if (!at_or_before) throw nb::python_error();
    nb::object both = at_or_after & at_or_before;
    return data[both].attr("copy")();
}

// Converts the bar times, drops incomplete rows and renumbers the rows.
nb::object clean_rows(nb::object data, kelvane::TimeResolutions &resolutions) {
    nb::object times = data[kTimeKey];
    auto converted = kelvane::to_datetime_direct(times, &resolutions);
    assign_column(data, kTimeKey, converted ? *converted : global("pd").attr("to_datetime")(times));
    // Renumbering returns a new table (the in-place form is deprecated in pandas 3.1).
    return data.attr("dropna")().attr("reset_index")("drop"_a = true);
}

using DoubleArray = nb::ndarray<double, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A writable float64 copy of a numeric column; nullopt for other dtypes.
std::optional<nb::object> float_copy(nb::handle column) {
    nb::object dtype = column.attr("dtype");
    std::string kind = nb::cast<std::string>(dtype.attr("kind"));
    bool is_float64 = kind == "f" && nb::cast<int>(dtype.attr("itemsize")) == 8;
    if (!(kind == "i" || kind == "u" || is_float64)) return std::nullopt;
    return column.attr("to_numpy")("dtype"_a = "float64", "copy"_a = true);
}

// Roll adjustment with pandas operations, for price columns that are not
// plain integers or float64: the factors come from the roll rows and every
// earlier price is multiplied in place, roll by roll.
void adjust_rolls_with_pandas(nb::handle data, const std::vector<std::size_t> &old_last_rows) {
    nb::list switch_rows;
    for (std::size_t row : old_last_rows) {
        switch_rows.append(row);
        switch_rows.append(row + 1);
    }
    nb::object roll = data.attr("loc")[switch_rows];
    nb::object iloc = roll.attr("iloc");
    std::vector<nb::object> factors;
    for (std::size_t i = 1; i < nb::len(switch_rows); i += 2) {
        nb::object newer = iloc[nb::int_(i)]["close"];
        nb::object older = iloc[nb::int_(i - 1)]["close"];
        PyObject *f = PyNumber_TrueDivide(newer.ptr(), older.ptr());
        if (!f) throw nb::python_error();
        factors.push_back(nb::steal(f));
    }
    nb::object loc = data.attr("loc");
    for (std::size_t k = 0; k < factors.size(); ++k) {
        nb::object rows = nb::slice(nb::none(), nb::int_(old_last_rows[k]), nb::none());
        for (const char *name : kPriceColumns) {
            nb::object key = nb::make_tuple(rows, name);
            nb::object current = loc[key];
            PyObject *scaled = PyNumber_InPlaceMultiply(current.ptr(), factors[k].ptr());
            if (!scaled) throw nb::python_error();
            loc[key] = nb::steal(scaled);
        }
    }
}

// Back-adjusts the prices of a continuous series in place: at every change of
// the `ticker` column, all earlier prices are multiplied by the new contract's
// first close over the old contract's last close.  Integer price columns that
// a roll scales become float64.
void adjust_rolls(nb::object data) {
    nb::object contract = data["ticker"];
    nb::object previous = contract.attr("shift")(1);
    nb::object changed = nb::steal(PyObject_RichCompare(contract.ptr(), previous.ptr(), Py_NE));
    if (!changed) throw nb::python_error();
    nb::object flags = changed.attr("to_numpy")("dtype"_a = "uint8");
    auto flag_view = nb::cast<nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::device::cpu>>(flags);
    std::size_t n = flag_view.shape(0);
    std::vector<std::size_t> rows;
    {
        // Strided copy into a plain buffer (the array may be a view).
        std::vector<std::uint8_t> switched(n);
        auto v = flag_view.view();
        for (std::size_t i = 0; i < n; ++i) switched[i] = v(i);
        nb::gil_scoped_release release;
        rows = kelvane::find_roll_rows(switched.data(), n);
    }
    if (rows.empty()) return;

    // Price columns are fetched in the order they are used (close first), so a
    // missing one fails with pandas' KeyError for it.
    std::vector<nb::object> copies;
    for (const char *name : kPriceColumns) {
        auto copy = float_copy(data[name]);
        if (!copy) {
            adjust_rolls_with_pandas(data, rows);
            return;
        }
        copies.push_back(*copy);
    }
    std::vector<DoubleArray> arrays;
    for (auto &copy : copies) arrays.push_back(nb::cast<DoubleArray>(copy));
    {
        nb::gil_scoped_release release;
        kelvane::RollPlan plan = kelvane::plan_rolls(std::move(rows), arrays[0].data(), n);
        for (auto &array : arrays) kelvane::apply_rolls(plan, array.data(), n);
    }
    for (std::size_t i = 0; i < copies.size(); ++i)
        assign_column(data, kPriceColumns[i], copies[i]);
}

// ---------------------------------------------------------------------------
// The query
// ---------------------------------------------------------------------------

// The bars of one ticker as read from the store; `filtered` when the range
// filter has already been applied.
DayFiles read_ticker_bars(bool daily, nb::handle ticker_dir, nb::handle ticker, RequestRange &range,
                          bool start_convention, bool native_probe,
                          std::optional<kelvane::LoaderContext> &context,
                          FinishNatively *finished = nullptr) {
    if (daily) return {load_data_file(concat_text(ticker_dir, "/ohlcv.csv")), true, false};
    nb::list names = get_data_files(ticker_dir);
    nb::list paths = select_day_files(ticker_dir, names, range);
    TextBounds bounds;
    if (native_probe && nb::len(paths) > 0) bounds = text_bounds(range, start_convention);
    DayFiles bars = load_day_files(paths, bounds, native_probe, context, finished);
    if (!bars.has_rows)
        raise_with(PyExc_ValueError,
                   PyUnicode_FromFormat("There is no historical data for %S within time range: "
                                        "[%U - %U]!",
                                        ticker.ptr(), range.start.ptr(), range.end.ptr()));
    if (!(finished && finished->bars)) bars.data = sort_by_time(bars.data);
    return bars;
}

// Melts the long bar table to one row per bar and measure, then pivots it to
// (field, date) rows and one column per ticker.
nb::object reshape_wide_with_pandas(nb::handle bars, const nb::list &measures, nb::handle flds) {
    nb::list id_vars;
    id_vars.append("DATE");
    id_vars.append("ID");
    nb::object columns = bars.attr("columns");
    for (const char *optional : {"TICKER", "VALUE"})
        if (contains(columns, optional)) id_vars.append(optional);
    nb::object melted = bars.attr("melt")("id_vars"_a = id_vars, "value_vars"_a = measures,
                                          "var_name"_a = "FLDS", "value_name"_a = "ActualValue");
    nb::list index;
    index.append("FLDS");
    index.append("DATE");
    nb::object table = melted.attr("pivot_table")("index"_a = index, "columns"_a = "ID",
                                                  "values"_a = "ActualValue");
    table = table.attr("reindex")("index"_a = measures, "level"_a = 0);
    return table.attr("loc")[nb::make_tuple(flds, full_slice())];
}

// The wide result: built directly when `reshape_wide_direct` can reproduce
// the melt and pivot exactly, else by the pandas steps.
nb::object reshape_wide(nb::handle bars, const nb::list &measures, nb::handle flds,
                        const std::vector<kelvane::TickerRows> &blocks) {
    if (auto direct = kelvane::reshape_wide_direct(bars, measures, flds, blocks)) return *direct;
    return reshape_wide_with_pandas(bars, measures, flds);
}

nb::object get_historical_data(nb::handle tickers, nb::handle flds, nb::handle start,
                               nb::handle end, nb::handle csv_path, nb::handle bar_convention,
                               nb::handle return_ohlcv) {
    kelvane::require_list(tickers, "tickers");
    kelvane::require_list(flds, "flds");
    kelvane::require_str(start, "start");
    kelvane::require_str(end, "end");
    kelvane::require_str(csv_path, "csv_path");
    kelvane::require_str(bar_convention, "bar_convention");

    const bool daily = contains(csv_path, "K_1D");
    nb::list measures = measure_list(daily);
    nb::object builtins = nb::module_::import_("builtins");
    nb::object requested = builtins.attr("set")(flds);
    if (!nb::cast<bool>(requested.attr("issubset")(builtins.attr("set")(measures)))) {
        std::string msg =
            "Only the following params are allow in `flds`: " + kelvane::list_display(measures) +
            ".";
        throw nb::value_error(msg.c_str());
    }

    nb::object os = global("os");
    nb::object pd = global("pd");
    RequestRange range{start, end, {}, {}, {}};
    const bool start_convention = bar_convention.equal(nb::str("start"));
    const bool native_probe = !daily && text_files_are_utf8();
    std::optional<kelvane::LoaderContext> loader;  // made when first needed
    kelvane::TimeResolutions resolutions;
    nb::list per_ticker;
    std::vector<kelvane::TickerRows> blocks;  // each ticker's rows in the stacked table
    // For a wide result the label column is left out while the tables are
    // built (the direct reshaping needs only its dtype) and added only if the
    // tables must be stacked after all: less memory held at the peak.
    const bool wide = return_ohlcv.ptr() == Py_False;
    std::vector<bool> unlabelled;
    // For a long result (a plain True flag) each ticker's steps are finished
    // on the parsed files where possible, and the long table is built in one
    // step from them; those tickers' slots in `per_ticker` stay None until
    // their tables are needed.
    const bool long_native = return_ohlcv.ptr() == Py_True && native_probe;
    std::vector<std::optional<kelvane::NativeTickerBars>> finished_bars;
    bool all_finished = true;
    for (nb::handle ticker : tickers) {
        nb::object root = os.attr("path").attr("normpath")(csv_path);
        nb::object ticker_dir = os.attr("path").attr("join")(root, ticker);
        FinishNatively finish{ticker, &resolutions, {}};
        DayFiles bars = read_ticker_bars(daily, ticker_dir, ticker, range, start_convention,
                                         native_probe, loader, long_native ? &finish : nullptr);
        if (finish.bars) {
            blocks.push_back({nb::borrow(ticker), finish.bars->rows});
            finished_bars.push_back(std::move(finish.bars));
            unlabelled.push_back(false);
            per_ticker.append(nb::none());
            continue;
        }
        all_finished = false;
        finished_bars.emplace_back();
        nb::object lower = start_convention ? range.start_convention_bound() : nb::borrow(start);
        // The loader's table is new and holds only the rows within the bounds.
        nb::object data = bars.filtered ? bars.data : filter_range(bars.data, lower, end);
        data = clean_rows(data, resolutions);
        if (contains(data.attr("columns"), "ticker")) adjust_rolls(data);
        const bool later = wide && !contains(data.attr("columns"), "generic_ticker");
        if (!later) assign_column(data, "generic_ticker", ticker);
        unlabelled.push_back(later);
        per_ticker.append(data);  // a table of its own: nothing else refers to it
        blocks.push_back({nb::borrow(ticker), nb::len(data)});
    }
    auto label_all = [&]() {
        for (std::size_t i = 0; i < unlabelled.size(); ++i)
            if (unlabelled[i]) {
                assign_column(per_ticker[i], "generic_ticker", blocks[i].ticker);
                unlabelled[i] = false;
            }
    };

    // The wide result straight from the per-ticker tables when they all have
    // the same columns and dtypes (stacking would keep them): the long table
    // is then never built.  Only for a plain False flag, whose truth value can
    // be taken before the stacking.
    nb::dict renames = rename_map();
    if (long_native && !finished_bars.empty() && loader) {
        std::vector<kelvane::NativeTickerBars> ready;
        if (all_finished) {
            for (auto &b : finished_bars) ready.push_back(std::move(*b));
            if (auto table = kelvane::assemble_long_table(*loader, ready, renames)) return *table;
            for (std::size_t i = 0; i < ready.size(); ++i) finished_bars[i] = std::move(ready[i]);
            ready.clear();
        }
        // Each finished ticker's own table, as the per-ticker steps give it.
        for (std::size_t i = 0; i < finished_bars.size(); ++i) {
            if (!finished_bars[i]) continue;
            ready.clear();
            ready.push_back(std::move(*finished_bars[i]));
            auto table = kelvane::assemble_long_table(*loader, ready, nb::dict());
            if (!table) throw std::runtime_error("a ticker's table could not be built");
            per_ticker[i] = *table;
        }
    }
    if (wide) {
        bool all_unlabelled = !unlabelled.empty();
        for (bool u : unlabelled) all_unlabelled &= u;
        if (!all_unlabelled) label_all();
        std::optional<kelvane::UnlabelledTables> pending;
        if (all_unlabelled)
            pending = kelvane::UnlabelledTables{"generic_ticker", label_dtype(blocks[0].ticker)};
        if (auto direct = kelvane::reshape_wide_from_tables(per_ticker, renames, measures, flds,
                                                            blocks, pending ? &*pending : nullptr))
            return *direct;
        label_all();
    }
    nb::object bars =
        pd.attr("concat")(per_ticker, "axis"_a = 0).attr("rename")("columns"_a = renames);
    per_ticker = nb::list();  // the stacked table holds its own copy
    if (PyObject_IsTrue(return_ohlcv.ptr()) == 1) return bars;
    if (PyErr_Occurred()) throw nb::python_error();
    return reshape_wide(bars, measures, flds, blocks);
}

const char *const kGetHistoricalDataDoc = R"(Get historical data.

Args:
    tickers: The list of tickers.
    flds: The list of data fields.
    start: The requested start date.
    end: The requested end date.
    csv_path: The directory path to csv files ('K_1D' in the path will indicate daily data).
    bar_convention: Either 'start' or 'end'(default).
    return_ohlcv: Return original ohlcv dataframe if true. 

Returns:
    The requested multi-index dataframe (rows the (flds, dates), columns the tickers).)";

const char *const kGetDataDoc = R"(Get current snapshot data.

Args:
    tickers: The list of tickers.
    flds: The list of data fields.

Returns:
    The requested dataframe (rows the flds, columns the tickers).)";

}  // namespace

KELVANE_MODULE(api, m) {
    g_module = m.ptr();
    m.attr("__doc__") = "Historical bars from a local store of CSV files.";

    m.attr("os") = nb::module_::import_("os");
    m.attr("csv") = nb::module_::import_("csv");
    m.attr("List") = nb::module_::import_("typing").attr("List");
    nb::module_ datetime = nb::module_::import_("datetime");
    m.attr("datetime") = datetime.attr("datetime");
    m.attr("timedelta") = datetime.attr("timedelta");
    m.attr("pd") = nb::module_::import_("pandas");

    m.def(
        "_read_row_from_csv",
        [](nb::handle filename, nb::handle row) {
            kelvane::require_str(filename, "filename");
            nb::object count = kelvane::coerce_int(row, "row");
            return read_row_from_csv(filename, count);
        },
        kelvane::arg("filename"), kelvane::arg("row"),
        nb::sig("def _read_row_from_csv(filename: str, row: int) -> List[str]"),
        "Read the `row`-th row into a list.");

    m.def(
        "_get_data_files", [](nb::handle data_path) { return get_data_files(data_path); },
        kelvane::arg("data_path"), nb::sig("def _get_data_files(data_path: str) -> List[str]"),
        "Fetch csv files");

    m.def(
        "_flex_strptime", [](nb::handle date_string) { return flex_strptime(date_string); },
        kelvane::arg("date_string"), nb::sig("def _flex_strptime(date_string: str) -> datetime"),
        "Parses a date string with varying levels of precision.\n"
        "Tries formats from most specific to least specific.");

    m.def(
        "get_data",
        [](nb::handle tickers, nb::handle flds) -> nb::object {
            kelvane::require_list(tickers, "tickers");
            kelvane::require_list(flds, "flds");
            PyErr_SetString(PyExc_NotImplementedError,
                            "`get_data` is not available in `localcsv`.");
            throw nb::python_error();
        },
        kelvane::arg("tickers"), kelvane::arg("flds"),
        nb::sig("def get_data(tickers: List[str], flds: List[str]) -> pd.DataFrame"), kGetDataDoc);

    m.def("get_historical_data", &get_historical_data, kelvane::arg("tickers"),
          kelvane::arg("flds"), kelvane::arg("start"), kelvane::arg("end"),
          kelvane::arg("csv_path"), kelvane::arg("bar_convention") = "end",
          kelvane::arg("return_ohlcv") = false,
          nb::sig("def get_historical_data(tickers: List[str], flds: List[str], start: str, "
                  "end: str, csv_path: str, bar_convention: str = 'end', "
                  "return_ohlcv: bool = False) -> pd.DataFrame"),
          kGetHistoricalDataDoc);
    kelvane::register_native_loader(m);
}
