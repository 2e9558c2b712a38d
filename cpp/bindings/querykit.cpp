// kelvane_data.from_bqia.querykit: helpers over the BQL query service.
//
// The economic calendar per calendar year, identifier <-> FIGI mapping,
// UTC-offset texts as time zones and rounding of event times to the minute.
// The module loads without `bql`; the functions that need the service then
// fail with NameError when called, like a body reading an unbound global.
//
// Everything here drives Python objects (the service, pandas), so it runs
// with the GIL held; the arithmetic lives in kelvane/event_time.h.
#include <string>
#include <utility>
#include <vector>

#include <nanobind/stl/string.h>

#include "common/conventions.h"
#include "common/module.h"
#include "common/pyops.h"
#include "kelvane/event_time.h"

namespace nb = nanobind;
using kelvane::arg;

namespace {

using namespace kelvane::py;

// The module itself; the init guard keeps it alive for the whole process.
nb::handle g_module;

nb::object global(const char *name) { return kelvane::require_global(g_module, name); }

// Goes through Python's print, so progress lines follow sys.stdout.
void print_line(const std::string &text) { kelvane::import("builtins").attr("print")(text); }

// An int-valued field of a date-time; `fallback` when the object lacks it.
std::int64_t int_field(nb::handle value, const char *name, bool required, long long low,
                       long long high) {
    // A required field that is missing raises AttributeError from getattr; an optional one reads
    // as 0, so a plain datetime, which has no nanosecond attribute, gets 0 there.
    nb::object field = required ? nb::getattr(value, name) : nb::getattr(value, name, nb::int_(0));
    if (PyLong_Check(field.ptr())) {
        int overflow = 0;
        long long number = PyLong_AsLongLongAndOverflow(field.ptr(), &overflow);
        // PyLong_AsLongLongAndOverflow returns -1 both for the value -1 and on failure; only the
        // pending error tells them apart.
        if (number == -1 && PyErr_Occurred()) throw nb::python_error();
        // Only an int within low..high is returned, and bool passes as an int subclass; anything
        // else, including an overflow or second=61, ends in the TypeError below naming the value's
        // type.
        if (!overflow && number >= low && number <= high) return number;
    }
    raise(PyExc_TypeError, "round_event_datetime expects a datetime or a pandas Timestamp, got " +
                               kelvane::value_type_name(value));
}

std::int64_t year_of(nb::handle date) {
    nb::object year = date.attr("year");
    // Only an int year is accepted; a float such as 2021.0 raises TypeError in the interpreter's
    // wording.
    if (!PyLong_Check(year.ptr())) {
        raise(PyExc_TypeError, "'" + kelvane::value_type_name(year) +
                                   "' object cannot be interpreted as an integer");
    }
    int overflow = 0;
    long long number = PyLong_AsLongLongAndOverflow(year.ptr(), &overflow);
    if (number == -1 && PyErr_Occurred()) throw nb::python_error();
    // A year too large for long long raises OverflowError instead of being truncated.
    if (overflow) raise(PyExc_OverflowError, "year out of range");
    return number;
}

// ---------------------------------------------------------------------------
// Date ranges, time zones, rounding
// ---------------------------------------------------------------------------

nb::list split_date_range(nb::object bq, nb::object start, nb::object end) {
    // The years of the priced dates of a fixed, always-quoted security.
    nb::object px_last = bq.attr("data").attr("px_last");
    // The dates argument is the service's range over start..end, so only days on which the
    // security was priced come back.
    nb::object item = px_last(nb::arg("dates") = bq.attr("func").attr("range")(start, end));
    nb::object request = global("bql").attr("Request")("JPY Curncy", item);
    nb::object response = bq.attr("execute")(request);
    // Sorted by DATE so the first and last list entries are the earliest and latest priced days,
    // whatever order the service returns.
    nb::object frame = item_at(response, 0).attr("df")().attr("sort_values")("DATE");
    nb::object dates = get_item(frame, nb::str("DATE")).attr("tolist")();
    std::int64_t first = year_of(item_at(dates, 0));
    std::int64_t last = year_of(item_at(dates, -1));
    nb::list years;
    // Per the docstring, priced dates from 2021 to 2023 give [2021, 2022, 2023], and dates within
    // one year give that year alone.
    for (std::int64_t year : kelvane::calendar_years(first, last)) years.append(nb::int_(year));
    return years;
}

nb::object on_request_error(nb::args, nb::kwargs kwargs) {
    // Any keyword argument raises TypeError naming the first one seen; any number of positional
    // arguments is accepted and ignored, and None is returned.
    for (auto [key, value] : kwargs) {
        raise(PyExc_TypeError, "_on_request_error() got an unexpected keyword argument '" +
                                   kelvane::to_string(nb::str(key)) + "'");
    }
    return nb::none();
}

nb::object invert_sign(nb::handle sign) {
    if (PyUnicode_Check(sign.ptr())) {
        // Only the exact one-character texts match; "+ " or a non-str gives None.
        if (PyUnicode_CompareWithASCIIString(sign.ptr(), "-") == 0) return nb::str("+");
        if (PyUnicode_CompareWithASCIIString(sign.ptr(), "+") == 0) return nb::str("-");
    }
    return nb::none();
}

nb::object convert_tz(nb::object custom_timezone) {
    // Anything but a str, bytes included, raises TypeError before any parsing.
    if (!PyUnicode_Check(custom_timezone.ptr())) {
        raise(PyExc_TypeError, "expected string or bytes-like object, got '" +
                                   kelvane::value_type_name(custom_timezone) + "'");
    }
    const std::string text = kelvane::to_string(custom_timezone);
    const kelvane::UtcOffsetPieces parts = kelvane::split_utc_offset(text);
    // A sign of 0 means split_utc_offset found no sign, which is reported as IndexError.
    if (parts.sign == 0) raise(PyExc_IndexError, "list index out of range");
    // The single character of the opposite sign, used only in the Etc/GMT name.
    const std::string inverted(1, kelvane::invert_sign(parts.sign));

    // The interpreter's int() reads the pieces (blanks, "_" and non-ASCII
    // digits behave exactly as int() has them).
    nb::object to_int = kelvane::import("builtins").attr("int");
    const std::string &hour_piece = parts.pieces[1];
    // A piece that int() cannot read raises the interpreter's ValueError; leading zeros disappear,
    // so "05" gives 5.
    nb::object hours = to_int(nb::str(hour_piece.data(), hour_piece.size()));

    // Minutes count only when they follow the hours after a colon (GMT+05:30).
    long long minutes = 0;
    // Minutes are read only when a third piece exists, the cut before it is ':' and the piece is
    // not blank; otherwise the offset counts as whole hours.
    if (parts.pieces.size() > 2 && parts.cuts[1] == ':' &&
        !kelvane::minute_piece_is_blank(parts.pieces[2])) {
        const std::string &minute_piece = parts.pieces[2];
        nb::object value = to_int(nb::str(minute_piece.data(), minute_piece.size()));
        int overflow = 0;
        minutes = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (minutes == -1 && PyErr_Occurred()) throw nb::python_error();
        // Example: "+05:75" reaches this ValueError with minutes 75; a minute piece of "00" gives
        // 0 and takes the whole-hour path.
        if (overflow || minutes < 0 || minutes > 59) {
            raise(PyExc_ValueError, "the minutes of the UTC offset " +
                                        kelvane::to_string(nb::repr(custom_timezone)) +
                                        " must be 0 to 59, got '" + minute_piece + "'");
        }
    }

    nb::object pytz = global("pytz");
    // Example: "GMT-05:00" has minutes 0, inverted sign '+' and hours 5, giving "Etc/GMT+5";
    // str(hours) drops leading zeros, so "05" never reaches the zone name.
    if (minutes == 0) {
        // Whole hours: the "Etc/GMT" zone, whose sign is the opposite of the offset's.
        return pytz.attr("timezone")("Etc/GMT" + inverted + kelvane::to_string(nb::str(hours)));
    }
    // Hours and minutes (+05:30): the fixed-offset zone of that many minutes.
    nb::object sixty = nb::int_(60);
    // Example: "+05:30" gives 5*60+30 = 330 and FixedOffset(330); "-03:30" gives 3*60+30 = 210,
    // negated to -210. The arithmetic stays in Python ints, so a large hour piece cannot overflow
    // here.
    nb::object total = steal_or_throw(PyNumber_Multiply(hours.ptr(), sixty.ptr()));
    nb::object extra = nb::int_(minutes);
    total = steal_or_throw(PyNumber_Add(total.ptr(), extra.ptr()));
    if (parts.sign == '-') total = steal_or_throw(PyNumber_Negative(total.ptr()));
    return pytz.attr("FixedOffset")(total);
}

nb::object round_event_datetime(nb::object datetime_obj, nb::object round_down) {
    const bool down = truthy(round_down);
    // pandas NaT is recognised by identity and returned as it is, before any field is read.
    if (datetime_obj.is(global("pd").attr("NaT"))) return datetime_obj;
    // A pandas Timestamp carries nanoseconds; a datetime has none.
    const std::int64_t second = int_field(datetime_obj, "second", true, 0, 60);
    const std::int64_t micro = int_field(datetime_obj, "microsecond", false, 0, 999'999);
    const std::int64_t nano = int_field(datetime_obj, "nanosecond", false, 0, 999);
    const kelvane::MinuteShift shift = kelvane::minute_shift(second, micro, nano, down);
    // A value already on a whole minute comes back as the same object.
    if (shift.unchanged) return datetime_obj;
    nb::object delta;
    // Without nanoseconds, the shift is applied as a datetime.timedelta of whole microseconds,
    // which a plain datetime accepts; with nanoseconds, pd.Timedelta keeps them exact.
    if (nano == 0) {
        delta = global("dt").attr("timedelta")(nb::arg("microseconds") = shift.nanoseconds / 1000);
    } else {
        delta = global("pd").attr("Timedelta")(shift.nanoseconds, nb::arg("unit") = "ns");
    }
    // Addition keeps the operand's type and zone, so a Timestamp stays a Timestamp; per the
    // docstring, 10:15:42 rounds down to 10:15:00 or up to 10:16:00.
    return steal_or_throw(PyNumber_Add(datetime_obj.ptr(), delta.ptr()));
}

// ---------------------------------------------------------------------------
// Economic calendar
// ---------------------------------------------------------------------------

// "event_datetime" of every row: its RELEASE_DATE_TIME read in the row's own
// release zone, then expressed in `target`.  `first_step` is "tz_localize"
// (naive release times) or "tz_convert" (release times that carry a zone).
nb::object event_datetimes(nb::handle pd, nb::handle frame, nb::handle zones,
                           const std::vector<std::pair<nb::object, nb::object>> &release_zones,
                           nb::handle target, const char *first_step) {
    // reset_index numbers the rows 0..n-1, the same labels as the reset `zones`, so the comparison
    // below lines up row by row.
    nb::object times = pd.attr("to_datetime")(get_item(frame, nb::str("RELEASE_DATE_TIME")))
                           .attr("reset_index")(nb::arg("drop") = true);
    nb::list parts;
    // No zones means no rows; the empty column still gets the target zone, so the later .dt
    // accessors work on it.
    if (release_zones.empty()) {  // no rows: an empty column in the target zone
        parts.append(times.attr("dt").attr(first_step)(target));
    }
    for (const auto &[text, zone] : release_zones) {
        // Selects the rows whose zone text equals this one; the caller converted each unique text
        // to a zone only once.
        nb::object rows = get_item(times, zones.attr("__eq__")(text));
        nb::object local = rows.attr("dt").attr(first_step)(zone);
        parts.append(local.attr("dt").attr("tz_convert")(target));
    }
    // Back into row order (the parts are indexed by row position).
    return pd.attr("concat")(parts).attr("sort_index")().attr("array");
}

nb::object get_eco_calendar_data(nb::object bq, nb::object universe, nb::object start,
                                 nb::object end, nb::object tickers, nb::object subtype,
                                 nb::object relevancy, nb::object view, nb::object event_timezone,
                                 nb::object verbose) {
    const bool talk = truthy(verbose);
    if (talk) print_line("Splitting the date range ...");
    // The years come from the bq passed in, while the requests below are built with the module's
    // bql global.
    nb::list years = split_date_range(bq, start, end);

    nb::list requests;
    for (nb::handle year : years) {
        const std::string y = kelvane::to_string(nb::str(year));
        if (talk) print_line("getting data for year " + y);
        // Always the whole calendar year, whatever days start and end name.
        nb::object calendar = bq.attr("data").attr("calendar");
        // For the year 2021, the request dates run from 2021-01-01 to 2021-12-31.
        nb::object dates = bq.attr("func").attr("range")(y + "-01-01", y + "-12-31");
        nb::object item = calendar(nb::arg("dates") = dates, nb::arg("subtype") = subtype,
                                   nb::arg("relevancy") = relevancy, nb::arg("view") = view);
        if (!tickers.is_none()) {
            nb::object matches = item.attr("matches");
            // With tickers, the item is narrowed to rows whose ticker is in that collection.
            item = matches(get_item(item, nb::str("ticker")).attr("in_")(tickers));
        }
        nb::dict items;
        items["Calendar"] = item;
        nb::list addcols;
        addcols.append("surprise");
        addcols.append("subtype");
        nb::dict preferences;
        preferences["addcols"] = addcols;
        requests.append(
            global("bql").attr("Request")(universe, items, nb::arg("preferences") = preferences));
    }

    // One batch; a failing request goes to _on_request_error and is skipped.
    nb::object responses = bq.attr("execute_many")(
        requests, nb::arg("on_request_error") = global("_on_request_error"));
    nb::list frames;
    // One DataFrame per response that came back; if every request failed, pd.concat receives an
    // empty list and raises ValueError.
    for (nb::handle response : responses) frames.append(item_at(response, 0).attr("df")());
    nb::object pd = global("pd");
    nb::object frame = pd.attr("concat")(frames, nb::arg("axis") = 0);
    nb::list subset;
    subset.append("ACTUAL");
    // Rows without an ACTUAL value are dropped before any time-zone work.
    frame = frame.attr("dropna")(nb::arg("subset") = subset);
    // Without event_timezone the frame comes back with no event_* columns, and TIMEZONE is not
    // needed.
    if (event_timezone.is_none()) return frame;

    if (!contains(frame.attr("columns"), nb::str("TIMEZONE"))) {
        raise(PyExc_Exception,
              "'TIMEZONE' column not found. Please set 'view' parameter to 'extended'.");
    }
    // Each row is read in its own release zone: one table may hold several
    // zones (several countries, or summer and winter offsets of one).
    nb::object zones =
        get_item(frame, nb::str("TIMEZONE")).attr("reset_index")(nb::arg("drop") = true);
    nb::object convert = global("convert_tz");
    std::vector<std::pair<nb::object, nb::object>> release_zones;
    for (nb::handle text : pd.attr("unique")(zones)) {
        // Each unique zone text is parsed once through the module's convert_tz; a text it cannot
        // read fails the whole call.
        release_zones.emplace_back(nb::borrow(text), convert(text));
    }
    // An unknown zone name makes pytz raise here, before any column is built.
    nb::object target = global("pytz").attr("timezone")(event_timezone);

    nb::object column;
    try {
        column = event_datetimes(pd, frame, zones, release_zones, target, "tz_localize");
    } catch (nb::python_error &e) {
        // Only Exception subclasses trigger the retry; pandas refuses tz_localize on times that
        // already carry a zone, and those take the tz_convert path.
        if (!e.matches(PyExc_Exception)) throw;
        // Release times that already carry a zone are converted instead.
        column = event_datetimes(pd, frame, zones, release_zones, target, "tz_convert");
    }
    set_column(frame, "event_datetime", column);
    nb::object rounded =
        get_item(frame, nb::str("event_datetime")).attr("apply")(global("round_event_datetime"));
    set_column(frame, "event_datetime", rounded);

    nb::object accessor = get_item(frame, nb::str("event_datetime")).attr("dt");
    // The date, time and zone are taken from the rounded values.
    set_column(frame, "event_date", accessor.attr("date"));
    set_column(frame, "event_time", accessor.attr("time"));
    set_column(frame, "event_timezone", accessor.attr("tz"));
    return frame;
}

// ---------------------------------------------------------------------------
// Identifier mapping
// ---------------------------------------------------------------------------

bool is_currency_or_corporate(nb::handle identifier) {
    // The last word of the identifier (its market sector), without case.
    nb::object word = item_at(identifier.attr("split")(" "), -1).attr("lower")();
    return equals(word, nb::str("curncy")) || equals(word, nb::str("corp"));
}

nb::object get_id_to_figi_mapping(nb::object universe, nb::object figi_col_name,
                                  nb::object id_col_name, nb::object tickers_to_add_pcs) {
    nb::object make_request = global("bql").attr("Request");
    nb::dict items;
    // The FIGI item is stored under figi_col_name, which is also the key read back from the
    // response; the request goes through the module's bq, not a service passed in.
    items[figi_col_name] = global("bq").attr("data").attr("ID_BB_GLOBAL")();
    nb::object request = make_request(universe, items);
    nb::object response = global("bq").attr("execute")(request);
    // reset_index turns the identifier index into the "ID" column read below.
    nb::object frame = response.attr("get")(figi_col_name).attr("df")().attr("reset_index")();

    // ".BGN" (the generic pricing source) on the FIGIs that need it.
    nb::object ids = get_item(frame, nb::str("ID")).attr("tolist")();
    nb::object figis = get_item(frame, figi_col_name).attr("tolist")();
    const Py_ssize_t rows = static_cast<Py_ssize_t>(nb::len(ids));
    nb::list rewritten;
    for (Py_ssize_t row = 0; row < rows; ++row) {
        nb::object identifier = item_at(ids, row);
        nb::object figi = item_at(figis, row);
        // A given tickers_to_add_pcs replaces the sector rule entirely: only the identifiers it
        // contains get the suffix, whatever their last word.
        const bool add = tickers_to_add_pcs.is_none() ? is_currency_or_corporate(identifier)
                                                      : contains(tickers_to_add_pcs, identifier);
        if (add) {
            // The FIGI's text with ".BGN" appended, so f becomes "f.BGN".
            std::string text = kelvane::to_string(nb::str(figi)) + ".BGN";
            rewritten.append(nb::str(text.data(), text.size()));
        } else {
            rewritten.append(figi);
        }
    }
    // The rows keep their order, so the rewritten list lines up with the frame.
    set_column(frame, figi_col_name, rewritten);
    nb::dict renames;
    renames["ID"] = id_col_name;
    // Only the "ID" column is renamed; the FIGI column already has figi_col_name.
    return frame.attr("rename")(nb::arg("columns") = renames);
}

nb::object get_figi_to_id_mapping(nb::object universe, nb::object figi_col_name,
                                  nb::object id_col_name, nb::object id_data_item) {
    nb::object make_request = global("bql").attr("Request");
    // The data item is looked up before any request is sent.
    nb::object data_item = nb::getattr(global("bq").attr("data"), id_data_item);
    nb::dict items;
    items[id_col_name] = data_item();
    nb::object request = make_request(universe, items);
    nb::object response = global("bq").attr("execute")(request);
    nb::object frame = response.attr("get")(id_col_name).attr("df")().attr("reset_index")();
    nb::dict renames;
    // Here "ID" holds the FIGIs of the universe, so it becomes figi_col_name.
    renames["ID"] = figi_col_name;
    return frame.attr("rename")(nb::arg("columns") = renames);
}

// ---------------------------------------------------------------------------
// Documentation
// ---------------------------------------------------------------------------

const char *const kSplitDateRangeDoc =
    "The calendar years that a date range spans, from the priced dates of JPY Curncy\n"
    "inside it (one year, or every year from the first to the last).";
const char *const kOnRequestErrorDoc =
    "Error callback for batched requests: ignores the failed request.";
const char *const kInvertSignDoc = "'+' for '-', '-' for '+', None for anything else.";
const char *const kConvertTzDoc =
    "The fixed-offset pytz zone of a UTC-offset text such as GMT-05:00, +09:00 or UTC+8.\n\n"
    "Whole hours give the 'Etc/GMT' zone (whose sign is the opposite of the offset's:\n"
    "GMT-05:00 gives Etc/GMT+5); an offset with minutes (+05:30) gives\n"
    "pytz.FixedOffset of that many minutes.";
const char *const kRoundEventDatetimeDoc =
    "Rounds a datetime or pandas Timestamp to a whole minute.\n\n"
    "round_down=True drops the seconds and every smaller part; otherwise a value that is\n"
    "not on a whole minute moves to the start of the next minute. A value on a whole\n"
    "minute is returned unchanged.";
const char *const kEcoCalendarDoc =
    "Economic-calendar events (with actual values) for a universe, one BQL request per\n"
    "calendar year spanned by start..end, sent as one batch.\n\n"
    "tickers narrows the events to those calendar tickers. With event_timezone (a pytz\n"
    "zone name) the release times are also given in that zone, rounded down to the\n"
    "minute: columns event_datetime, event_date, event_time and event_timezone.\n"
    "verbose prints progress lines.";
const char *const kIdToFigiDoc =
    "Identifiers (tickers, parse keys) to FIGIs in one BQL request.\n\n"
    "Returns the columns id_col_name and figi_col_name. The FIGI gets the pricing source\n"
    "'.BGN' for currencies and corporate bonds (last word Curncy or Corp) or, when\n"
    "tickers_to_add_pcs is given, for exactly the identifiers it holds.";
const char *const kFigiToIdDoc =
    "FIGIs to the value of one BQL data item (the security's name by default) in one\n"
    "request. Returns the columns figi_col_name and id_col_name.";

}  // namespace

KELVANE_MODULE(querykit, m) {
    // Set first so the functions' global() lookups have the module.
    g_module = m;
    m.attr("__doc__") =
        "BQL helpers: economic calendar, identifier/FIGI mapping, UTC-offset time zones "
        "and rounding of event times.";

    m.attr("os") = kelvane::import("os");
    m.attr("warnings") = kelvane::import("warnings");
    m.attr("pd") = kelvane::import("pandas");
    m.attr("dt") = kelvane::import("datetime");
    m.attr("pytz") = kelvane::import("pytz");
    m.attr("re") = kelvane::import("re");
    m.attr("Union") = kelvane::import("typing").attr("Union");

    const bool show_warnings = kelvane::bind_show_warnings(m);
    // Any failure to reach the service leaves the module usable without it.
    try {
        nb::object bql = kelvane::import("bql");
        m.attr("bql") = bql;
        // bql is bound before Service() runs; if Service() fails, bql stays set without bq, and
        // functions that need the service fail when they look up bq.
        m.attr("bq") = bql.attr("Service")();
    } catch (nb::python_error &e) {
        // Any Exception is absorbed, not only a missing module; BaseException subclasses such as
        // KeyboardInterrupt still fail the load.
        if (!e.matches(PyExc_Exception)) throw;
        if (show_warnings) kelvane::warn("[bqia] 'bql' is not installed.");
    }

    // The registered functions become module globals, and get_eco_calendar_data reaches
    // _on_request_error, convert_tz and round_event_datetime through them.
    m.def("_split_date_range", &split_date_range, arg("bq"), arg("start"), arg("end"),
          nb::sig("def _split_date_range(bq, start, end) -> list"), kSplitDateRangeDoc);
    m.def("_on_request_error", &on_request_error, nb::sig("def _on_request_error(*args) -> None"),
          kOnRequestErrorDoc);
    m.def("_invert_sign", &invert_sign, arg("sign"), nb::sig("def _invert_sign(sign)"),
          kInvertSignDoc);
    m.def("convert_tz", &convert_tz, arg("custom_timezone"),
          nb::sig("def convert_tz(custom_timezone)"), kConvertTzDoc);
    m.def("round_event_datetime", &round_event_datetime, arg("datetime_obj"),
          arg("round_down") = true,
          nb::sig("def round_event_datetime(datetime_obj, round_down=True)"),
          kRoundEventDatetimeDoc);
    // Defaults are all subtypes, medium relevancy and the extended view, the view the TIMEZONE
    // error message asks for when event_timezone is used.
    m.def("get_eco_calendar_data", &get_eco_calendar_data, arg("bq"), arg("universe"), arg("start"),
          arg("end"), arg("tickers") = nb::none(), arg("subtype") = "all",
          arg("relevancy") = "medium", arg("view") = "extended", arg("event_timezone") = nb::none(),
          arg("verbose") = false,
          nb::sig("def get_eco_calendar_data(bq, universe, start, end, tickers=None, "
                  "subtype='all', relevancy='medium', view='extended', event_timezone=None, "
                  "verbose=False) -> pd.DataFrame"),
          kEcoCalendarDoc);
    m.def("get_id_to_figi_mapping", &get_id_to_figi_mapping, arg("universe"),
          arg("figi_col_name") = "figi", arg("id_col_name") = "parsekey",
          arg("tickers_to_add_pcs") = nb::none(),
          nb::sig("def get_id_to_figi_mapping(universe, figi_col_name='figi', "
                  "id_col_name='parsekey', tickers_to_add_pcs=None) -> pd.DataFrame"),
          kIdToFigiDoc);
    m.def("get_figi_to_id_mapping", &get_figi_to_id_mapping, arg("universe"),
          arg("figi_col_name") = "figi", arg("id_col_name") = "short_name",
          arg("id_data_item") = "name",
          nb::sig("def get_figi_to_id_mapping(universe, figi_col_name='figi', "
                  "id_col_name='short_name', id_data_item='name') -> pd.DataFrame"),
          kFigiToIdDoc);
}
