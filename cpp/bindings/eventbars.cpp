// kelvane_data.from_bqia.eventbars: intraday bars through the vendor's intraday
// library (`bloomberg.bquant.intraday`, bound as `bqia`), labelled through BQL,
// and the bars that fall in minute windows around economic releases.
//
// The module loads without `bqia` and without `bql`; the functions that need
// them then fail with NameError when called, like a body reading an unbound
// global.  Every global (`bq`, `bqia`, the querykit helpers, this module's own
// functions) is looked up when a function runs, so rebinding one is seen.
//
// Everything here drives Python objects (pandas, the libraries), so it runs
// with the GIL held.
#include <cmath>
#include <string>
#include <vector>

#include <nanobind/stl/string.h>

#include "common/conventions.h"
#include "common/module.h"
#include "common/pyops.h"

namespace nb = nanobind;
using kelvane::arg;

namespace {

using namespace kelvane::py;

// The module itself; the init guard keeps it alive for the whole process.
nb::handle g_module;

// Looks the name up in the module's globals on every call, so a rebound global is seen and a name
// that was never bound fails with NameError when the caller runs rather than at load.
nb::object global(const char *name) { return kelvane::require_global(g_module, name); }

// Builds a fresh Python list of str objects each time it is called, so a caller can change the
// result without affecting later calls.
nb::list str_list(std::initializer_list<const char *> texts) {
    nb::list list;
    for (const char *text : texts) list.append(nb::str(text));
    return list;
}

// A missing scalar as pandas writes it into a text column: None, NaN, NA, NaT.
bool is_missing(nb::handle value, nb::handle pd) {
    // None, a NaN float (PyFloat_Check also accepts float subclasses) or the pd.NA and pd.NaT
    // singletons, compared by identity, count as missing; anything else, including an empty text,
    // does not.
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) return std::isnan(PyFloat_AsDouble(value.ptr()));
    return value.is(pd.attr("NA")) || value.is(pd.attr("NaT"));
}

// `a, b, c = value` with the interpreter's errors for a wrong count.
std::vector<nb::object> unpack(nb::handle value, size_t count) {
    // Only a TypeError from iter() is turned into the interpreter's own unpacking message; any
    // other error from the iterable propagates unchanged.
    PyObject *iterator = PyObject_GetIter(value.ptr());
    if (!iterator) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
        PyErr_Clear();
        raise(PyExc_TypeError,
              "cannot unpack non-iterable " + kelvane::value_type_name(value) + " object");
    }
    nb::object it = nb::steal(iterator);
    std::vector<nb::object> items;
    // Reads at most count + 1 items: one extra item is enough to report "too many values" without
    // draining a long or endless iterator. For example, with count 3 and a four-item tuple, the
    // fourth read stops the loop.
    while (items.size() <= count) {
        PyObject *next = PyIter_Next(it.ptr());
        // A null pointer with no error set means the iterator is exhausted; with an error set, the
        // iterator itself failed.
        if (!next) {
            if (PyErr_Occurred()) throw nb::python_error();
            break;
        }
        items.push_back(nb::steal(next));
    }
    if (items.size() < count) {
        raise(PyExc_ValueError, "not enough values to unpack (expected " + std::to_string(count) +
                                    ", got " + std::to_string(items.size()) + ")");
    }
    if (items.size() > count) {
        raise(PyExc_ValueError,
              "too many values to unpack (expected " + std::to_string(count) + ")");
    }
    return items;
}

// A window bound as range() takes it: an integer (int, bool, numpy integer).
long long window_bound(nb::handle value) {
    // PyNumber_Index accepts int, bool and any object with __index__, such as numpy integers, and
    // raises TypeError for floats, exactly as range() does.
    nb::object index = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is also a valid result, so only a pending error marks failure; a value that does not fit
    // in long long raises no error and only sets the overflow flag, which is checked below.
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    // A minute offset beyond this cannot be added to any date-time anyway.
    constexpr long long kLimit = 1LL << 40;
    // Bounds are capped at ±2**40 minutes, so the loop over offsets and the arithmetic on the
    // bounds cannot overflow long long.
    if (overflow || number > kLimit || number < -kLimit) {
        raise(PyExc_OverflowError,
              "event window bound " + kelvane::to_string(nb::repr(value)) + " is out of range");
    }
    return number;
}

// ---------------------------------------------------------------------------
// Intraday configuration and futures roll
// ---------------------------------------------------------------------------

nb::object get_roll_config(nb::object dict_fut) {
    nb::dict roll_configs;
    // Each entry is name -> (root, key, offset); unpack raises the interpreter's ValueError when a
    // value does not hold exactly three items.
    for (nb::handle entry : dict_fut.attr("items")()) {
        nb::object name = item_at(entry, 0);
        std::vector<nb::object> parts = unpack(item_at(entry, 1), 3);
        // Looked up per entry through the module globals, so a missing intraday library fails here
        // with NameError.
        nb::object make = global("bqia").attr("FuturesRollConfig");
        // The offset is a count of DateOffset's default unit (days).
        nb::object offset = global("DateOffset")(parts[2]);
        roll_configs[name] = make(parts[0], parts[1], offset);
    }
    // The factory is built from the whole dict, keyed by the continuous-future names.
    return global("bqia").attr("FuturesRollFactory")(roll_configs);
}

// The mapping and roll keys are set only when they are not None, so passing None leaves them out
// of the config; enabled_packages is always set.
nb::object set_intraday_config(nb::object id_mapping, nb::object roll_config, nb::object packages) {
    nb::dict config;
    if (!id_mapping.is_none()) config["security_id_mapping"] = id_mapping;
    if (!roll_config.is_none()) config["futures_roll_factory"] = roll_config;
    config["enabled_packages"] = packages;
    global("bqia").attr("set_config")(config);
    return nb::none();
}

// ---------------------------------------------------------------------------
// Intraday bars and identifier mapping
// ---------------------------------------------------------------------------

nb::object get_id_mapping(nb::object dict_sec_pcs) {
    // Three parallel lists in the dict's iteration order, one entry per custom name: the name,
    // item 0 of its value (parse key) and item 1 (suffix).
    nb::list customs, parsekeys, suffixes;
    for (nb::handle entry : dict_sec_pcs.attr("items")()) {
        nb::object value = item_at(entry, 1);
        customs.append(item_at(entry, 0));
        parsekeys.append(item_at(value, 0));
        suffixes.append(item_at(value, 1));
    }
    nb::object pd = global("pd");
    nb::dict columns;
    columns["custom"] = customs;
    columns["parsekey"] = parsekeys;
    columns["pcs"] = suffixes;
    // pandas gives empty lists a float dtype, which the merge below refuses to
    // join with the service's text column: an empty description is a text table.
    nb::object table = nb::len(customs) == 0
                           ? pd.attr("DataFrame")(columns, nb::arg("dtype") = "object")
                           : pd.attr("DataFrame")(columns);

    // One BQL request: the FIGI of every parse key (securities without one drop out).
    nb::object bq = global("bq");
    // The universe is the parse keys in the same order as the description table.
    nb::object universe = bq.attr("univ").attr("list")(parsekeys);
    nb::dict items;
    items["figi"] = bq.attr("data").attr("id_bb_global")().attr("droppe")();
    nb::object request = global("bql").attr("Request")(universe, items);
    nb::object response = bq.attr("execute")(request);
    nb::dict renames;
    renames["ID"] = "parsekey";
    // The response's ID column is renamed to parsekey so that the inner merge below can use it as
    // the join key.
    nb::object figis = item_at(response, 0)
                           .attr("df")()
                           .attr("reset_index")()
                           .attr("rename")(nb::arg("columns") = renames);

    // The inner merge keeps only custom names whose parse key came back with a FIGI.
    nb::object merged =
        table.attr("merge")(figis, nb::arg("on") = "parsekey", nb::arg("how") = "inner");

    // The pricing-source suffix, when there is one, follows the FIGI after a dot.
    nb::object figi_values = get_item(merged, "figi").attr("tolist")();
    nb::object pcs_values = get_item(merged, "pcs").attr("tolist")();
    nb::object customs_kept = get_item(merged, "custom").attr("tolist")();
    const Py_ssize_t rows = static_cast<Py_ssize_t>(nb::len(figi_values));
    nb::str empty("");
    nb::list identifiers;
    for (Py_ssize_t row = 0; row < rows; ++row) {
        nb::object figi = item_at(figi_values, row);
        nb::object pcs = item_at(pcs_values, row);
        // An empty suffix leaves the FIGI unchanged; otherwise the identifier is the FIGI, a dot
        // and the suffix, e.g. FIGI "F1" with suffix "X" gives "F1.X".
        if (equals(pcs, empty)) {
            identifiers.append(figi);
            continue;
        }
        // A non-empty value that is not text raises a TypeError that names the custom name, not
        // the suffix, so that the user can find the offending dict entry.
        if (!PyUnicode_Check(pcs.ptr())) {
            raise(PyExc_TypeError, "the pricing-source suffix of " +
                                       kelvane::to_string(nb::repr(item_at(customs_kept, row))) +
                                       " must be a text ('' for none), got " +
                                       kelvane::value_type_name(pcs));
        }
        std::string text = kelvane::to_string(nb::str(figi)) + "." + kelvane::to_string(pcs);
        identifiers.append(nb::str(text.data(), text.size()));
    }
    // The figi column is replaced by the suffixed identifiers, and the suffix column is dropped
    // from the result.
    set_column(merged, "figi", identifiers);
    return merged.attr("drop")(nb::arg("columns") = str_list({"pcs"}));
}

// The label of each bar: the map's value for its FIGI, the FIGI where the
// service has none.  A FIGI the map lacks raises KeyError.
nb::list labels(nb::handle securities, nb::handle map, nb::handle pd) {
    // Runs once for each bar, not once for each security, so the output is as long as the bar list
    // and lines up with it.
    nb::list out;
    for (nb::handle figi : securities) {
        // get_item subscripts the map, so a FIGI that is not in it raises KeyError instead of
        // falling back.
        nb::object value = get_item(map, figi);
        out.append(is_missing(value, pd) ? nb::borrow(figi) : value);
    }
    return out;
}

// Turns one column of a FIGI-keyed lookup table into a dict from FIGI to that column's value.
nb::object id_map(nb::handle frame, const char *column) {
    return get_item(frame.attr("set_index")("figi"), column).attr("to_dict")();
}

nb::object get_intraday_bars(nb::object dict_sec_pcs, nb::object dict_fut, nb::object start,
                             nb::object end, nb::object security_id_type,
                             nb::object downsample_freq, nb::object tz, nb::object packages,
                             nb::object add_description) {
    // Security order: the identifier-table column named by security_id_type for the custom names
    // first, then the keys of dict_fut.
    nb::list securities;
    nb::object id_table = nb::none();
    // With no dict_sec_pcs, id_table stays None, and set_intraday_config then leaves the
    // identifier mapping out of the config.
    if (!dict_sec_pcs.is_none()) {
        id_table = global("get_id_mapping")(dict_sec_pcs);
        for (nb::handle value : get_item(id_table, security_id_type).attr("tolist")()) {
            securities.append(value);
        }
    }
    nb::object roll_factory = nb::none();
    if (!dict_fut.is_none()) {
        roll_factory = global("get_roll_config")(dict_fut);
        for (nb::handle name : dict_fut.attr("keys")()) securities.append(name);
    }
    // Goes through the module global and passes keywords, so a rebound set_intraday_config
    // receives the same arguments.
    global("set_intraday_config")(nb::arg("id_mapping") = id_table,
                                  nb::arg("roll_config") = roll_factory,
                                  nb::arg("packages") = packages);
    nb::object bars = global("bqia").attr("get_bars")(
        nb::arg("securities") = securities, nb::arg("security_id_type") = security_id_type,
        nb::arg("start") = start, nb::arg("end") = end, nb::arg("tz") = tz,
        nb::arg("downsample_freq") = downsample_freq);
    // add_description is tested by Python truth, so any truthy object enables the lookup.
    if (!truthy(add_description)) return bars;

    // Each distinct FIGI is looked up once per data item; two lookups are made, for the name and
    // for the parse key.
    nb::object figis = get_item(bars, "security").attr("drop_duplicates")().attr("tolist")();
    nb::object to_id = global("get_figi_to_id_mapping");
    nb::object names = id_map(
        to_id(figis, nb::arg("id_col_name") = "short_name", nb::arg("id_data_item") = "name"),
        "short_name");
    nb::object parsekeys = id_map(to_id(figis, nb::arg("id_col_name") = "parsekey",
                                        nb::arg("id_data_item") = "parsekyable_des"),
                                  "parsekey");
    nb::object pd = global("pd");
    // The per-bar FIGI list is built separately from the distinct list, so each bar gets its own
    // label in row order.
    nb::object bar_figis = get_item(bars, "security").attr("tolist")();
    nb::list short_name_column = labels(bar_figis, names, pd);
    nb::list parsekey_column = labels(bar_figis, parsekeys, pd);
    set_column(bars, "short_name", short_name_column);
    set_column(bars, "parsekey", parsekey_column);
    return bars;
}

// ---------------------------------------------------------------------------
// Event metadata and event-window filtering
// ---------------------------------------------------------------------------

nb::object get_event_metadata(nb::object df_calendar, nb::object pre_event_window,
                              nb::object post_event_window) {
    // Both bounds are validated before the calendar is read, so a bad bound fails before any row
    // is processed.
    nb::object pd = global("pd");
    nb::object names = get_item(df_calendar, "EVENT_NAME").attr("tolist")();
    nb::object times = get_item(df_calendar, "event_datetime").attr("tolist")();
    const long long first = window_bound(pre_event_window);
    const long long last = window_bound(post_event_window);

    // Distinct names, and per name its distinct release times, in order of
    // first appearance.  A missing name selects no calendar row.
    nb::dict releases;
    // releases maps each name to a dict used as an ordered set of its release times; the values
    // are None and only the keys matter.
    const Py_ssize_t rows = static_cast<Py_ssize_t>(nb::len(names));
    for (Py_ssize_t row = 0; row < rows; ++row) {
        nb::object name = item_at(names, row);
        if (is_missing(name, pd)) continue;
        // The lookup returns a borrowed reference, which is borrowed again here so that it can be
        // held; a null result with no error set means the name has not been seen yet.
        nb::object seen = nb::borrow(PyDict_GetItemWithError(releases.ptr(), name.ptr()));
        if (!seen.is_valid()) {
            if (PyErr_Occurred()) throw nb::python_error();
            seen = nb::dict();
            releases[name] = seen;
        }
        nb::object time = item_at(times, row);
        const int known = PyDict_Contains(seen.ptr(), time.ptr());
        if (known < 0) throw nb::python_error();
        // Setting an entry only when it is absent keeps a time's first position even when it
        // repeats.
        if (!known && PyDict_SetItem(seen.ptr(), time.ptr(), Py_None) != 0) {
            throw nb::python_error();
        }
    }

    // The offsets and their timedeltas are built once and reused for every release. With the
    // defaults -5 and 10 this gives 16 offsets; when first > last there are none and the result is
    // an empty frame that still has the four columns.
    std::vector<nb::object> offsets;
    std::vector<nb::object> minutes;
    nb::object timedelta = global("timedelta");
    for (long long diff = first; diff <= last; ++diff) {
        offsets.push_back(nb::int_(diff));
        minutes.push_back(timedelta(nb::arg("minutes") = diff));
    }
    nb::object round = global("round_event_datetime");
    nb::list table;
    // Names come out in first-appearance order and, within each name, times in first-appearance
    // order, so the rows are grouped by event and release.
    for (auto [name, seen] : releases) {
        for (nb::handle release : nb::borrow<nb::dict>(seen).keys()) {
            nb::object at = round(release);  // rounded down to the minute
            for (size_t k = 0; k < offsets.size(); ++k) {
                // PyNumber_Add computes rounded release + offset with the release type's own
                // addition, so its time zone is kept.
                nb::object when = steal_or_throw(PyNumber_Add(at.ptr(), minutes[k].ptr()));
                table.append(nb::make_tuple(name, at, when, offsets[k]));
            }
        }
    }
    return pd.attr("DataFrame")(
        table,
        nb::arg("columns") = str_list({"EVENT_NAME", "event_datetime", "datetime", "time_diff"}));
}

// The calendar with its own columns, indexed for the join with the event bars.
// Release times that are not on a whole minute are matched by the minute they
// were windowed around (rounded down), so their bars still get the calendar's
// columns; a calendar from the economic-calendar helper is already rounded.
nb::object calendar_for_join(nb::handle df_calendar, nb::handle pd) {
    // reset_index turns the calendar's index into columns, so event_datetime is a column even when
    // it was the index.
    nb::object calendar = df_calendar.attr("reset_index")();
    nb::object column = get_item(calendar, "event_datetime");
    nb::object times = column.attr("tolist")();
    nb::object round = global("round_event_datetime");
    nb::list rounded;
    bool changed = false;
    // Every time is passed through the rounding helper; changed becomes true only when the helper
    // returns a different object for at least one value.
    for (nb::handle time : times) {
        nb::object value = round(time);
        changed = changed || !value.is(time);
        rounded.append(value);
    }
    // The column is rewritten only when some value changed, and it keeps its original dtype, so a
    // calendar that is already rounded is left as it is.
    if (changed) {
        nb::object series = pd.attr("Series")(rounded, nb::arg("index") = calendar.attr("index"),
                                              nb::arg("dtype") = column.attr("dtype"));
        set_column(calendar, "event_datetime", series);
    }
    // Indexed on the same two keys that the event bars use for the final join.
    return calendar.attr("set_index")(str_list({"EVENT_NAME", "event_datetime"}));
}

nb::object filter_bars_around_events(nb::object df_bars, nb::object df_calendar,
                                     nb::object pre_event_window, nb::object post_event_window) {
    nb::object pd = global("pd");
    // The window grid comes from the module global, with the same bounds and their validation.
    nb::object windows =
        global("get_event_metadata")(df_calendar, pre_event_window, post_event_window);

    // Every window minute with each bar at that minute (several securities
    // give several rows); minutes without a bar go.
    nb::object joined =
        windows.attr("set_index")("datetime")
            .attr("join")(df_bars.attr("set_index")("datetime"), nb::arg("how") = "left")
            .attr("reset_index")();
    // Rows where no bar matched the minute have a missing key after the left join; dropping them
    // keeps only minutes that have bars. The bars must therefore have a key column.
    joined = joined.attr("dropna")(nb::arg("subset") = str_list({"key"}));

    // Column order: the window columns except datetime, then datetime, then the bars' own columns
    // except datetime.
    nb::list order;
    for (nb::handle name : windows.attr("columns")) {
        if (!equals(name, nb::str("datetime"))) order.append(name);
    }
    order.append("datetime");
    for (nb::handle name : df_bars.attr("columns")) {
        if (!equals(name, nb::str("datetime"))) order.append(name);
    }
    nb::object bars =
        get_item(joined, order)
            .attr("sort_values")(str_list({"EVENT_NAME", "event_datetime", "key", "datetime"}))
            .attr("reset_index")(nb::arg("drop") = true);

    // Joins on the rounded release time, which matches event_datetime in the windows because both
    // were rounded by the same helper.
    nb::object keys = str_list({"EVENT_NAME", "event_datetime"});
    nb::object calendar = calendar_for_join(df_calendar, pd);
    return bars.attr("set_index")(keys)
        .attr("join")(calendar, nb::arg("how") = "left")
        .attr("reset_index")();
}

// ---------------------------------------------------------------------------
// Documentation
// ---------------------------------------------------------------------------

const char *const kGetIdMappingDoc =
    "Identifier table for the intraday library's custom identifiers.\n\n"
    "dict_sec_pcs maps a custom name to (parse key, pricing-source suffix or ''). Returns\n"
    "the columns custom, parsekey and figi (FIGI from BQL, '<FIGI>.<suffix>' when a suffix\n"
    "is given), one row per custom name whose parse key BQL resolved, in the dict's order.";
// Docstrings attached to the bound functions by the m.def calls in the module body.
const char *const kGetRollConfigDoc =
    "Futures roll factory for the intraday library.\n\n"
    "dict_fut maps a name for a continuous future to (future root, yellow key, roll\n"
    "offset); the offset is handed to DateOffset as a count of days.";
const char *const kSetIntradayConfigDoc =
    "Configures the intraday library: security_id_mapping (id_mapping), futures_roll_factory\n"
    "(roll_config), each only when given, and enabled_packages (always).";
const char *const kGetIntradayBarsDoc =
    "Intraday bars of custom-named securities and continuous futures.\n\n"
    "Configures the intraday library (identifier table of dict_sec_pcs, roll factory of\n"
    "dict_fut, packages) and fetches the bars of the custom names (the identifier-table\n"
    "column named by security_id_type), then of the futures names, over start..end.\n"
    "With add_description the bars get the columns short_name and parsekey of their\n"
    "security (FIGI), looked up through BQL.";
const char *const kGetEventMetadataDoc =
    "Minute grid around every release of a calendar.\n\n"
    "One row per event name, release time (rounded down to the minute) and minute offset\n"
    "from pre_event_window to post_event_window: columns EVENT_NAME, event_datetime,\n"
    "datetime (release time plus the offset) and time_diff (the offset).";
const char *const kFilterBarsDoc =
    "Bars that fall in the minute windows around a calendar's releases.\n\n"
    "Each bar is labelled with the event (EVENT_NAME, event_datetime) and its offset\n"
    "time_diff, and carries the calendar's columns; sorted by event, release, key and time.";

}  // namespace

KELVANE_MODULE(eventbars, m) {
    // Stored first, because every function resolves its globals through this handle.
    g_module = m;
    m.attr("__doc__") =
        "Intraday bars through the intraday library, labelled through BQL, and the bars "
        "in minute windows around economic releases.";

    // Bound as module attributes so that the functions find them through global() and the module
    // exposes them as a Python module would.
    m.attr("os") = kelvane::import("os");
    m.attr("warnings") = kelvane::import("warnings");
    m.attr("pd") = kelvane::import("pandas");
    m.attr("dt") = kelvane::import("datetime");
    m.attr("pytz") = kelvane::import("pytz");
    m.attr("re") = kelvane::import("re");
    nb::object offsets = kelvane::import("pandas.tseries.offsets");
    m.attr("BusinessDay") = offsets.attr("BusinessDay");
    m.attr("DateOffset") = offsets.attr("DateOffset");
    m.attr("timedelta") = kelvane::import("datetime").attr("timedelta");

    const bool show_warnings = kelvane::bind_show_warnings(m);
    // __import__ receives this module's globals so that the relative querykit import below
    // resolves against its package.
    nb::object import_ = kelvane::import("builtins").attr("__import__");
    nb::object globals = m.attr("__dict__");

    // Any failure to load the intraday library leaves the module usable without it.
    try {
        // With a fromlist and level 0, __import__ returns bloomberg.bquant after importing its
        // intraday submodule, which is then read as an attribute.
        nb::object bquant =
            import_("bloomberg.bquant", globals, nb::none(), nb::make_tuple("intraday"), 0);
        m.attr("bqia") = bquant.attr("intraday");
    } catch (nb::python_error &e) {
        // Only Exception subclasses are absorbed; KeyboardInterrupt and SystemExit still abort
        // loading.
        if (!e.matches(PyExc_Exception)) throw;
        if (show_warnings) kelvane::warn("[bqia] 'bqia' is not installed.");
    }
    try {
        nb::object bql = kelvane::import("bql");
        m.attr("bql") = bql;
        // A single service instance is created at load and shared by every call through the bq
        // global.
        m.attr("bq") = bql.attr("Service")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception)) throw;
        if (show_warnings) kelvane::warn("'bql' is not installed.");
    }

    // from .querykit import get_figi_to_id_mapping, round_event_datetime
    nb::object querykit =
        import_("querykit", globals, nb::none(),
                nb::make_tuple("get_figi_to_id_mapping", "round_event_datetime"), 1);
    m.attr("get_figi_to_id_mapping") = querykit.attr("get_figi_to_id_mapping");
    m.attr("round_event_datetime") = querykit.attr("round_event_datetime");

    // A module-level list whose order differs from the packages defaults below.
    m.attr("PACKAGES") = str_list({"macro", "equity", "fixed-income"});

    // Default lists and dict are built once here and shared by every call, as
    // a def's defaults are.
    nb::dict default_securities;
    // Because this dict is shared, a caller who mutates the default changes it for later calls.
    default_securities["spx"] = nb::make_tuple("spx index", "");

    // nb::sig overrides the generated signature so that help() shows Python-style defaults.
    m.def("get_id_mapping", &get_id_mapping, arg("dict_sec_pcs"),
          nb::sig("def get_id_mapping(dict_sec_pcs) -> pd.DataFrame"), kGetIdMappingDoc);
    m.def("get_roll_config", &get_roll_config, arg("dict_fut"),
          nb::sig("def get_roll_config(dict_fut)"), kGetRollConfigDoc);
    // The default list is built once at binding time, so it is shared by every call.
    m.def("set_intraday_config", &set_intraday_config, arg("id_mapping") = nb::none(),
          arg("roll_config") = nb::none(),
          arg("packages") = str_list({"equity", "macro", "fixed-income"}),
          nb::sig("def set_intraday_config(id_mapping=None, roll_config=None, "
                  "packages=['equity', 'macro', 'fixed-income']) -> None"),
          kSetIntradayConfigDoc);
    m.def("get_intraday_bars", &get_intraday_bars, arg("dict_sec_pcs") = default_securities,
          arg("dict_fut") = nb::none(), arg("start") = "2024-06-01", arg("end") = "2024-07-01",
          arg("security_id_type") = "custom", arg("downsample_freq") = nb::none(),
          arg("tz") = nb::none(), arg("packages") = str_list({"equity", "macro", "fixed-income"}),
          arg("add_description") = true,
          nb::sig("def get_intraday_bars(dict_sec_pcs={'spx': ('spx index', '')}, "
                  "dict_fut=None, start='2024-06-01', end='2024-07-01', "
                  "security_id_type='custom', downsample_freq=None, tz=None, "
                  "packages=['equity', 'macro', 'fixed-income'], add_description=True) "
                  "-> pd.DataFrame"),
          kGetIntradayBarsDoc);
    // The default bounds, -5 and 10, give windows of 16 minutes per release.
    m.def("get_event_metadata", &get_event_metadata, arg("df_calendar"),
          arg("pre_event_window") = -5, arg("post_event_window") = 10,
          nb::sig("def get_event_metadata(df_calendar, pre_event_window=-5, "
                  "post_event_window=10) -> pd.DataFrame"),
          kGetEventMetadataDoc);
    m.def("filter_bars_around_events", &filter_bars_around_events, arg("df_bars"),
          arg("df_calendar"), arg("pre_event_window") = -5, arg("post_event_window") = 10,
          nb::sig("def filter_bars_around_events(df_bars, df_calendar, pre_event_window=-5, "
                  "post_event_window=10) -> pd.DataFrame"),
          kFilterBarsDoc);
}
