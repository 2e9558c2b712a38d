// kelvane_data.from_s3.snapvault: vendor datasets stored on S3 as dated
// snapshots (supply-chain relationships, economist estimates), ticker/FIGI
// translation through a BQL service, and two date helpers.
//
// The dataset classes are genuine Python classes made here: `S3Data` by
// abc.ABCMeta with its two operations marked abstract, `SPLC` and `ECOEST`
// derived from it.  Their methods are nanobind functions bound as methods
// (nb::is_method) with the class as their scope, so `SPLC.get_data` has the
// qualified name "SPLC.get_data" and pickles by reference like a function
// defined in a class body; the instances are plain Python objects with a
// __dict__ and pickle as such.
//
// Everything here drives Python objects (pandas, boto3, pyarrow, the BQL
// service), so it all runs with the GIL held.  Errors of those libraries pass
// through unchanged.
#include "common/conventions.h"
#include "common/module.h"
#include "common/pyops.h"

#include <string>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;
using kelvane::arg;

namespace {

using namespace kelvane::py;

// The module itself; the init guard keeps it alive for the whole process.
nb::handle g_module;

// A module global as it is at call time (NameError when it was never bound,
// as for `boto3` when it is not installed).
nb::object global(const char *name) { return kelvane::require_global(g_module, name); }

// str(value): the text an f-string writes for it.
nb::object str_of(nb::handle value) { return steal_or_throw(PyObject_Str(value.ptr())); }

bool is_exact_str(nb::handle value) { return Py_TYPE(value.ptr()) == &PyUnicode_Type; }

nb::object pandas() { return kelvane::import("pandas"); }

nb::object reset_rows(nb::handle frame) { return frame.attr("reset_index")("drop"_a = true); }

// date(x): a text parsed by pd.to_datetime and cut to its calendar date.
nb::object calendar_date(nb::handle text) {
    return pandas().attr("to_datetime")(text).attr("date")();
}

// The value a column is compared with for the calendar date `date`.  Cells
// holding dates compare with the date itself; a date-time column
// (datetime64, which pandas refuses to compare with a bare date) compares
// with that date's midnight, in the column's own time zone when it has one.
nb::object bound_for(nb::handle column, nb::handle date) {
    nb::object pd = pandas();
    if (!truthy(pd.attr("api").attr("types").attr("is_datetime64_any_dtype")(column))) {
        return nb::borrow(date);
    }
    nb::object midnight = pd.attr("Timestamp")(date);
    nb::object zone = column.attr("dt").attr("tz");
    if (!zone.is_none()) midnight = midnight.attr("tz_localize")(zone);
    return midnight;
}

// ---------------------------------------------------------------------------
// Date helpers and ticker/FIGI translation
// ---------------------------------------------------------------------------

nb::object get_next_friday(nb::handle date_string) {
    kelvane::require_str(date_string, "date_string");
    nb::object datetime_module = kelvane::import("datetime");
    nb::object date = datetime_module.attr("datetime").attr("strptime")(date_string, "%Y%m%d");
    long weekday = nb::cast<long>(date.attr("weekday")());  // Monday 0 ... Sunday 6
    long days = (4 - weekday + 7) % 7;
    if (days == 0) days = 7;  // a Friday moves to the next one
    nb::object later = add(date, datetime_module.attr("timedelta")("days"_a = days));
    return kelvane::check_return_str(later.attr("strftime")("%Y%m%d"));
}

nb::object find_closest_earlier_date(nb::handle target_date_str, nb::handle date_list) {
    kelvane::require_str(target_date_str, "target_date_str");
    kelvane::require_list(date_list, "date_list");
    nb::object position =
        kelvane::import("bisect").attr("bisect_right")(date_list, target_date_str);
    Py_ssize_t index = nb::cast<Py_ssize_t>(position);
    nb::object result = index > 0 ? item_at(date_list, index - 1) : nb::none();
    return kelvane::check_return_str(result, true);
}

// "get(<fields>) for(<ids>)": the ids as the interpreter writes them; one text
// is sent as a one-element list.
nb::object query_text(const char *fields, nb::handle ids) {
    nb::object universe = nb::borrow(ids);
    if (is_exact_str(ids)) {
        nb::list one;
        one.append(ids);
        universe = one;
    }
    nb::object text = add(nb::str("get("), nb::str(fields));
    text = add(text, nb::str(") for("));
    text = add(text, str_of(universe));
    return add(text, nb::str(")"));
}

nb::object ticker_to_figi(nb::handle tickers, nb::handle bq) {
    nb::object query = query_text("ID_BB_GLOBAL", tickers);
    nb::object response = bq.attr("execute")(query);
    nb::object frame = item_at(response, 0).attr("df")();
    return kelvane::check_return_dict(get_item(frame, "ID_BB_GLOBAL").attr("to_dict")());
}

nb::object figi_to_ticker(nb::handle figis, nb::handle bq) {
    nb::object query = query_text("TICKER, EXCH_CODE, MARKET_SECTOR_DES", figis);
    nb::object response = bq.attr("execute")(query);
    nb::list frames;
    for (nb::handle result : response) frames.append(result.attr("df")());
    // One frame per field, side by side on the identifier index.
    nb::object joined = pandas().attr("concat")(frames, "axis"_a = 1);
    // Text + text is missing wherever one part is missing: no partial keys.
    nb::str space(" ");
    nb::object parsekey = add(get_item(joined, "TICKER"), space);
    parsekey = add(parsekey, get_item(joined, "EXCH_CODE"));
    parsekey = add(parsekey, space);
    parsekey = add(parsekey, get_item(joined, "MARKET_SECTOR_DES"));
    set_column(joined, "parsekey", parsekey);
    return kelvane::check_return_dict(get_item(joined, "parsekey").attr("to_dict")());
}

// ---------------------------------------------------------------------------
// Snapshot choice shared by the datasets
// ---------------------------------------------------------------------------

// The latest listed date when `as_of_date` is None; otherwise `as_of_date`
// without "-", which must be listed (an assertion, skipped under -O).
nb::object choose_snapshot(nb::handle dates, nb::handle as_of_date) {
    nb::object latest = kelvane::import("builtins").attr("max")(dates);
    if (as_of_date.is_none()) return latest;
    nb::object wanted = as_of_date.attr("replace")("-", "");
    if (assertions_enabled() && !contains(dates, wanted)) {
        nb::object message = add(wanted, nb::str(" is not valid. Valid snapshot dates: "));
        message = add(message, str_of(dates));
        raise(PyExc_AssertionError, add(message, nb::str(".")));
    }
    return wanted;
}

// ---------------------------------------------------------------------------
// S3Data: the abstract operations
// ---------------------------------------------------------------------------

void base_load_snapshot(nb::handle) {}

void base_get_data(nb::handle, nb::handle as_of_date) {
    kelvane::require_str(as_of_date, "as_of_date");
}

// The abstract operations are held in small wrapper objects: abstractmethod
// marks its argument with an attribute, which nanobind functions do not
// take.  A wrapper binds like a function: read from the class it is itself
// (so ABCMeta sees the mark on subclasses too), read from an instance it is
// the bound nanobind method; it pickles by reference like a function.
nb::object operation_get(nb::handle self, nb::handle instance, nb::handle owner) {
    if (instance.is_none()) return nb::borrow(self);
    return self.attr("__func__").attr("__get__")(instance, owner);
}

nb::object operation_call(nb::handle self, nb::args args, nb::kwargs kwargs) {
    return self.attr("__func__")(*args, **kwargs);
}

nb::object operation_reduce(nb::handle self) { return self.attr("__qualname__"); }

nb::object operation_repr(nb::handle self) {
    return add(add(nb::str("<abstract operation "), self.attr("__qualname__")), nb::str(">"));
}

// ---------------------------------------------------------------------------
// SPLC: supply-chain relationships
// ---------------------------------------------------------------------------

const char *const kStartColumn = "RELTNSHP_START_DT";
const char *const kEndColumn = "RELTNSHP_END_DT";

void splc_init(nb::handle self, nb::handle as_of_date, nb::handle dataset, nb::handle bq) {
    kelvane::require_str(as_of_date, "as_of_date", true);
    kelvane::require_str(dataset, "dataset");
    nb::object dataset_name = self.attr("dataset_names").attr("get")(dataset);
    if (dataset_name.is_none()) {
        nb::object message = add(nb::str("`dataset`="), dataset);
        raise(PyExc_ValueError,
              add(message, nb::str(" is invalid. Only `supplier` or `customer` or `competitor` "
                                   "are allowed.")));
    }
    self.attr("dataset") = dataset;
    self.attr("dataset_name") = dataset_name;
    self.attr("bq") = bq;
    self.attr("_load_snapshot")(as_of_date);
}

nb::object splc_file_path(nb::handle, nb::handle dataset_name, nb::handle file_date) {
    return nb::str("alt_data/supply_chain/dl/datasets/{}/snapshots/{}/distributions/{}.csv.gz")
        .attr("format")(dataset_name, file_date, dataset_name);
}

nb::list splc_get_distinct(nb::handle self) {
    nb::object keys = global("list_s3_objects")("folder_path"_a = self.attr("dataset_name"),
                                                "bucket"_a = self.attr("bucket"),
                                                "prefix"_a = self.attr("folder_path"));
    // .../datasets/<name>/snapshots/<date>/...: the date is component 6.
    nb::list dates;
    for (nb::handle key : keys) {
        nb::object parts = key.attr("split")("/");
        Py_ssize_t count = nb::len(parts);
        if (count < 7) {
            std::string message = "not enough values to unpack (expected at least 7, got " +
                                  std::to_string(count) + ")";
            raise(PyExc_ValueError, nb::str(message.c_str()));
        }
        dates.append(item_at(parts, 6));
    }
    return dates;
}

void splc_load_snapshot(nb::handle self, nb::handle as_of_date) {
    kelvane::require_str(as_of_date, "as_of_date", true);
    nb::object dates = self.attr("get_distinct")();
    nb::object chosen = choose_snapshot(dates, as_of_date);
    nb::object key = self.attr("file_path_func")("dataset_name"_a = self.attr("dataset_name"),
                                                 "file_date"_a = chosen);
    nb::object data = global("read_from_s3")("file_path"_a = key, "data_format"_a = "csv.gz",
                                             "bucket"_a = self.attr("bucket"), "prefix"_a = "",
                                             "by_chunks"_a = true, "chunksize"_a = 100000);
    nb::object to_datetime = pandas().attr("to_datetime");
    for (const char *column : {kStartColumn, kEndColumn}) {
        nb::object parsed = to_datetime(get_item(data, column));
        set_column(data, column, parsed.attr("dt").attr("date"));
    }
    self.attr("data") = data;
}

// Relationships that held at some time within [start, end]: started on or
// before `end` and ended (if they ended) on or after `start`.  A missing end
// date means the relationship still holds; a missing start date lies before
// any date.  None when there is no bound.
nb::object relationship_period_mask(nb::handle data, nb::handle start, nb::handle end) {
    nb::object keep = nb::none();
    if (!start.is_none()) {
        nb::object date = calendar_date(start);
        nb::object ends = get_item(data, kEndColumn);
        keep = either(ends.attr("isna")(), compare(ends, bound_for(ends, date), Py_GE));
    }
    if (!end.is_none()) {
        nb::object date = calendar_date(end);
        nb::object starts = get_item(data, kStartColumn);
        nb::object started =
            either(starts.attr("isna")(), compare(starts, bound_for(starts, date), Py_LE));
        keep = keep.is_none() ? started : both(keep, started);
    }
    return keep;
}

nb::object splc_get_data(nb::handle self, nb::handle tickers, nb::handle start, nb::handle end) {
    kelvane::require_list(tickers, "tickers");
    kelvane::require_str(start, "start", true);
    kelvane::require_str(end, "end", true);
    nb::object stored = self.attr("data");
    nb::object data = stored;
    nb::object keep = relationship_period_mask(data, start, end);
    if (!keep.is_none()) data = reset_rows(get_item(data, keep));

    nb::object bq = self.attr("bq");
    if (bq.is_none()) return data;  // no service: no ticker filter, no translation

    nb::object ticker_to_figi_map = global("ticker_to_figi")(tickers, bq);
    // The companies' FIGIs; a ticker the service does not know (missing FIGI)
    // matches no row.
    nb::object isna = pandas().attr("isna");
    nb::list figis;
    for (nb::handle figi : ticker_to_figi_map.attr("values")())
        if (!truthy(isna(figi))) figis.append(figi);

    nb::object dataset = self.attr("dataset");
    bool by_relationship =
        equals(dataset, nb::str("supplier")) || equals(dataset, nb::str("customer"));
    if (by_relationship || equals(dataset, nb::str("competitor"))) {
        nb::object rows = get_item(data, "ID_BB_GLOBAL").attr("isin")(figis);
        if (by_relationship) {
            nb::object kind = get_item(data, "RELATIONSHIP");
            rows = both(rows, compare(kind, dataset.attr("upper")(), Py_EQ));
        }
        data = reset_rows(get_item(data, rows));
    } else if (data.is(stored)) {
        data = data.attr("copy")();  // the columns below must not land in the snapshot
    }

    nb::object related_figis = get_item(data, "RELATED_FIGI").attr("tolist")();
    nb::object figi_to_ticker_map = global("figi_to_ticker")(related_figis, bq);

    // FIGI -> ticker, walking the map in order: the later of two tickers
    // sharing one FIGI wins.
    nb::dict ticker_of_figi;
    for (nb::handle pair : ticker_to_figi_map.attr("items")())
        ticker_of_figi[item_at(pair, 1)] = item_at(pair, 0);
    set_column(data, "TICKER", get_item(data, "ID_BB_GLOBAL").attr("map")(ticker_of_figi));
    set_column(data, "RELATED_TICKER",
               get_item(data, "RELATED_FIGI").attr("map")(figi_to_ticker_map));
    return data;
}

// ---------------------------------------------------------------------------
// ECOEST: economist estimates
// ---------------------------------------------------------------------------

void ecoest_init(nb::handle self, nb::handle as_of_date) {
    kelvane::require_str(as_of_date, "as_of_date", true);
    self.attr("_load_snapshot")(as_of_date);
}

nb::list ecoest_get_distinct(nb::handle self, nb::handle column, nb::handle bucket,
                             nb::handle key) {
    (void)self;
    kelvane::require_str(column, "column");
    kelvane::require_str(bucket, "bucket");
    kelvane::require_str(key, "key");
    nb::object resource = global("boto3").attr("resource")("s3");
    nb::object body = resource.attr("Object")(bucket, key).attr("get")();
    nb::object content = get_item(body, "Body").attr("read")();
    nb::object reader = global("pa").attr("BufferReader")(content);
    nb::object parquet = global("pq").attr("ParquetFile")(reader);

    // One column per row group: the table itself is never decoded whole.
    nb::set values;
    nb::list columns;
    columns.append(column);
    Py_ssize_t groups = nb::cast<Py_ssize_t>(parquet.attr("num_row_groups"));
    nb::object bar = global("tqdm")(kelvane::import("builtins").attr("range")(groups));
    for (nb::handle index : bar) {
        Py_ssize_t i = nb::cast<Py_ssize_t>(index);
        bar.attr("set_description")(
            add(nb::str("Retrieving snapshot dates "), str_of(nb::int_(i + 1))));
        nb::object table = parquet.attr("read_row_group")(index, "columns"_a = columns);
        for (nb::handle value : get_item(table, column).attr("to_pylist")()) values.add(value);
    }
    return nb::list(values);
}

void ecoest_load_snapshot(nb::handle self, nb::handle as_of_date) {
    kelvane::require_str(as_of_date, "as_of_date", true);
    nb::object bucket = self.attr("bucket");
    nb::object file_path = self.attr("file_path");
    nb::object values = self.attr("get_distinct")("column"_a = "dlSnapshotDate",
                                                  "bucket"_a = bucket, "key"_a = file_path);
    nb::list dates;
    for (nb::handle value : values) dates.append(value.attr("strftime")("%Y%m%d"));
    nb::object chosen = choose_snapshot(dates, as_of_date);

    nb::object pd = pandas();
    nb::list filters;
    filters.append(nb::make_tuple("dlSnapshotDate", "==", pd.attr("to_datetime")(chosen)));
    nb::object location = add(add(add(nb::str("s3://"), bucket), nb::str("/")), file_path);
    self.attr("data") = pd.attr("read_parquet")(location, "filters"_a = filters);
}

nb::object ecoest_get_data(nb::handle self, nb::handle tickers, nb::handle start, nb::handle end) {
    kelvane::require_list(tickers, "tickers");
    kelvane::require_str(start, "start", true);
    kelvane::require_str(end, "end", true);
    nb::object data = self.attr("data");

    nb::object keep = nb::none();
    if (!start.is_none()) {
        nb::object surveyed = get_item(data, "economistSurveyTimestamp");
        keep = compare(surveyed, bound_for(surveyed, calendar_date(start)), Py_GE);
    }
    if (!end.is_none()) {
        nb::object surveyed = get_item(data, "economistSurveyTimestamp");
        nb::object before = compare(surveyed, bound_for(surveyed, calendar_date(end)), Py_LE);
        keep = keep.is_none() ? before : both(keep, before);
    }
    if (!keep.is_none()) data = reset_rows(get_item(data, keep));

    nb::dict names;
    names["column0"] = "event_ticker";
    data = data.attr("rename")("columns"_a = names);  // always a new table

    if (nb::len(tickers) > 0) {
        nb::object rows = get_item(data, "event_ticker").attr("isin")(tickers);
        data = reset_rows(get_item(data, rows));
    }
    return data;
}

// ---------------------------------------------------------------------------
// Documentation
// ---------------------------------------------------------------------------

const char *const kModuleDoc =
    "Vendor datasets stored on S3 as dated snapshots (supply-chain relationships, "
    "economist estimates), ticker/FIGI translation through BQL and two date helpers.";

const char *const kNextFridayDoc =
    R"(Calculates the date of the next Friday from a given date string.

Args:
    date_string: A date written as "%Y%m%d", for example 20240131.

Returns:
    The date of the first Friday strictly after it, as "%Y%m%d" (a Friday gives
    the Friday a week later).)";

const char *const kClosestEarlierDoc =
    R"(Finds the closest date in a sorted list that is earlier than the target date.

Args:
    target_date_str: The target date, "%Y%m%d".
    date_list: Dates as "%Y%m%d" texts, sorted ascending.

Returns:
    The last date of the list that is on or before the target, or None.)";

const char *const kTickerToFigiDoc =
    R"(Convert parsekey tickers to FIGI codes.

Args:
    tickers: One parsekey ticker or a list of them (for example IBM US Equity).
    bq: The BQL service object; one query is sent for all tickers.

Returns:
    The dictionary of parsekey:FIGI.)";

const char *const kFigiToTickerDoc =
    R"(Convert FIGI codes to parsekey tickers.

Args:
    figis: One FIGI or a list of them.
    bq: The BQL service object; one query is sent for all FIGIs.

Returns:
    The dictionary of FIGI:parsekey.)";

const char *const kS3DataDoc = "A base class for S3 data models.";
const char *const kSplcDoc = "Supply Chain/Competitor APIs.";
const char *const kEcoestDoc = "Economist estimates APIs.";
const char *const kLoadSnapshotDoc = "Retrieve the latest snapshot.";
const char *const kBaseGetDataDoc = "Return data from the loaded snapshot.";

const char *const kSplcInitDoc =
    R"(Load one snapshot of a supply-chain dataset.

Args:
    as_of_date: The snapshot date ("%Y%m%d"; "-" are ignored), or None for the latest.
    dataset: "supplier", "customer" or "competitor".
    bq: A BQL service object used by get_data to translate tickers, or None.)";

const char *const kSplcFilePathDoc =
    "The key of one snapshot file of the dataset `dataset_name` taken on `file_date`.";

const char *const kSplcDistinctDoc =
    "The snapshot dates listed in the bucket for this dataset, one per listed key, "
    "in listing order.";

const char *const kSplcGetDataDoc =
    R"(Relationships of companies that held at some time within a period.

Args:
    tickers: Parsekey tickers of the companies (used only with a BQL service).
    start: First day of the period, or None for no lower bound.
    end: Last day of the period, or None for no upper bound.

Returns:
    The snapshot's rows, renumbered from 0.  With a BQL service only the rows of
    the given companies (and of the relationship kind) remain, and the columns
    TICKER and RELATED_TICKER are added.)";

const char *const kEcoestInitDoc =
    R"(Load one snapshot of the economist estimates.

Args:
    as_of_date: The snapshot date ("%Y%m%d"; "-" are ignored), or None for the latest.)";

const char *const kEcoestDistinctDoc =
    R"(The distinct values of one column of a parquet object on S3, read row group by
row group (one column at a time), in no defined order.)";

const char *const kEcoestGetDataDoc =
    R"(Economist estimates surveyed within a period.

Args:
    tickers: Event tickers to keep; an empty list keeps every event.
    start: First survey day, or None for no lower bound.
    end: Last survey day, or None for no upper bound.

Returns:
    The snapshot's rows, renumbered from 0, with column0 named event_ticker.)";

// ---------------------------------------------------------------------------
// Class construction
// ---------------------------------------------------------------------------

// Defines `fn` as a method of `cls`: nanobind stores it on the class (its
// scope), which also gives it the qualified name "<class>.<name>" and the
// class's module.
template <typename Func, typename... Extra>
void def_method(nb::handle cls, const char *name, Func &&fn, const Extra &...extra) {
    nb::cpp_function(std::forward<Func>(fn), nb::scope(cls), nb::name(name), nb::is_method(),
                     extra...);
}

// A class made by the metaclass of its base.  The names of the methods
// defined later are first bound to a placeholder method: nanobind looks a new
// method's name up on its class and would refuse to define one over an
// inherited object that is not a nanobind function (the abstract wrappers).
nb::object make_class(nb::handle module, const char *name, nb::handle base, const char *doc,
                      nb::dict attributes, std::initializer_list<const char *> methods) {
    nb::object placeholder =
        nb::cpp_function([](nb::handle) {}, nb::is_method(), nb::name("placeholder"));
    nb::dict ns;
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    ns["__doc__"] = doc;
    ns.update(attributes);
    for (const char *method : methods) ns[method] = placeholder;
    nb::handle metaclass = (PyObject *)Py_TYPE(base.ptr());
    return metaclass(name, nb::make_tuple(base), ns);
}

nb::object abstract_operation(nb::handle module, nb::handle wrapper_type, nb::handle abstractmethod,
                              const char *qualname, nb::object func, const char *doc) {
    nb::object op = wrapper_type.attr("__new__")(wrapper_type);
    op.attr("__func__") = func;
    std::string qual(qualname);
    op.attr("__name__") = nb::str(qual.substr(qual.rfind('.') + 1).c_str());
    op.attr("__qualname__") = qualname;
    op.attr("__module__") = module.attr("__name__");
    op.attr("__doc__") = doc;
    return abstractmethod(op);
}

// copyreg reducer for bound nanobind methods: getattr(instance, name), as the
// interpreter pickles its own bound methods.
nb::object reduce_bound_method(nb::handle bound) {
    return nb::make_tuple(kelvane::import("builtins").attr("getattr"),
                          nb::make_tuple(bound.attr("__self__"), bound.attr("__name__")));
}

void define_classes(nb::module_ m) {
    nb::object abc = kelvane::import("abc");
    nb::object abstractmethod = abc.attr("abstractmethod");

    // The wrapper type of the abstract operations (private; see operation_get).
    nb::dict wrapper_ns;
    wrapper_ns["__module__"] = m.attr("__name__");
    wrapper_ns["__qualname__"] = "_AbstractOperation";
    wrapper_ns["__doc__"] = "An abstract operation of a dataset class.";
    wrapper_ns["__get__"] = nb::cpp_function(&operation_get, nb::is_method(), nb::name("__get__"),
                                             "instance"_a.none(), "owner"_a.none() = nb::none());
    wrapper_ns["__call__"] =
        nb::cpp_function(&operation_call, nb::is_method(), nb::name("__call__"));
    wrapper_ns["__reduce__"] =
        nb::cpp_function(&operation_reduce, nb::is_method(), nb::name("__reduce__"));
    wrapper_ns["__repr__"] =
        nb::cpp_function(&operation_repr, nb::is_method(), nb::name("__repr__"));
    nb::object wrapper_type = kelvane::import("builtins")
                                  .attr("type")("_AbstractOperation", nb::make_tuple(), wrapper_ns);

    // S3Data: ABCMeta("S3Data", (ABC,), ns) with its two abstract operations.
    nb::dict base_ns;
    base_ns["__module__"] = m.attr("__name__");
    base_ns["__qualname__"] = "S3Data";
    base_ns["__doc__"] = kS3DataDoc;
    base_ns["_load_snapshot"] = abstract_operation(
        m, wrapper_type, abstractmethod, "S3Data._load_snapshot",
        nb::cpp_function(&base_load_snapshot, nb::is_method(), nb::name("_load_snapshot"),
                         nb::sig("def _load_snapshot(self) -> None"), kLoadSnapshotDoc),
        kLoadSnapshotDoc);
    base_ns["get_data"] = abstract_operation(
        m, wrapper_type, abstractmethod, "S3Data.get_data",
        nb::cpp_function(&base_get_data, nb::is_method(), nb::name("get_data"), arg("as_of_date"),
                         nb::sig("def get_data(self, as_of_date: str) -> pd.DataFrame"),
                         kBaseGetDataDoc),
        kBaseGetDataDoc);
    nb::object s3data = abc.attr("ABCMeta")("S3Data", nb::make_tuple(abc.attr("ABC")), base_ns);
    m.attr("S3Data") = s3data;

    // SPLC
    nb::dict dataset_names;
    dataset_names["supplier"] = "supplyChainHistoryV2";
    dataset_names["customer"] = "supplyChainHistoryV2";
    dataset_names["competitor"] = "supplyChainCompetitorsHistory";
    nb::dict splc_attrs;
    splc_attrs["bucket"] = "zovido-reva-dezi-rurova";
    splc_attrs["folder_path"] = "alt_data/supply_chain/dl/datasets";
    splc_attrs["dataset_names"] = dataset_names;
    nb::object splc =
        make_class(m, "SPLC", s3data, kSplcDoc, splc_attrs,
                   {"__init__", "file_path_func", "get_distinct", "_load_snapshot", "get_data"});
    def_method(splc, "__init__", &splc_init, arg("as_of_date") = nb::none(),
               arg("dataset") = nb::str("supplier"), arg("bq") = nb::none(),
               nb::sig("def __init__(self, as_of_date: str = None, dataset: str = 'supplier', "
                       "bq: Optional[bql_Service] = None) -> None"),
               kSplcInitDoc);
    def_method(splc, "file_path_func", &splc_file_path, arg("dataset_name"), arg("file_date"),
               nb::sig("def file_path_func(self, dataset_name, file_date)"), kSplcFilePathDoc);
    def_method(splc, "get_distinct", &splc_get_distinct,
               nb::sig("def get_distinct(self) -> List[Any]"), kSplcDistinctDoc);
    def_method(splc, "_load_snapshot", &splc_load_snapshot, arg("as_of_date") = nb::none(),
               nb::sig("def _load_snapshot(self, as_of_date: str = None) -> None"),
               kLoadSnapshotDoc);
    def_method(splc, "get_data", &splc_get_data, arg("tickers"), arg("start"), arg("end"),
               nb::sig("def get_data(self, tickers: List[str], start: str, end: str) "
                       "-> pd.DataFrame"),
               kSplcGetDataDoc);
    abc.attr("update_abstractmethods")(splc);
    m.attr("SPLC") = splc;

    // ECOEST
    nb::dict ecoest_attrs;
    ecoest_attrs["bucket"] = "ravivo-deru-dazo-vuduz";
    ecoest_attrs["file_path"] =
        "economistEstimates/economistEstimatesHistory/current_economistEstimatesHistory.parquet";
    nb::object ecoest = make_class(m, "ECOEST", s3data, kEcoestDoc, ecoest_attrs,
                                   {"__init__", "get_distinct", "_load_snapshot", "get_data"});
    def_method(ecoest, "__init__", &ecoest_init, arg("as_of_date") = nb::none(),
               nb::sig("def __init__(self, as_of_date: str = None) -> None"), kEcoestInitDoc);
    def_method(ecoest, "get_distinct", &ecoest_get_distinct, arg("column"), arg("bucket"),
               arg("key"),
               nb::sig("def get_distinct(self, column: str, bucket: str, key: str) -> List[Any]"),
               kEcoestDistinctDoc);
    def_method(ecoest, "_load_snapshot", &ecoest_load_snapshot, arg("as_of_date") = nb::none(),
               nb::sig("def _load_snapshot(self, as_of_date: str = None) -> None"),
               kLoadSnapshotDoc);
    def_method(ecoest, "get_data", &ecoest_get_data, arg("tickers"), arg("start") = nb::none(),
               arg("end") = nb::none(),
               nb::sig("def get_data(self, tickers: List[str], start: str = None, "
                       "end: str = None) -> pd.DataFrame"),
               kEcoestGetDataDoc);
    abc.attr("update_abstractmethods")(ecoest);
    m.attr("ECOEST") = ecoest;

    // Methods and bound methods pickle by reference, as the interpreter's do.
    nb::object method = splc.attr("get_data");
    kelvane::pickle_by_reference(method);
    nb::object probe_instance = kelvane::import("builtins").attr("object")();
    nb::object bound = method.attr("__get__")(probe_instance);
    nb::handle bound_type = (PyObject *)Py_TYPE(bound.ptr());
    nb::object copyreg = kelvane::import("copyreg");
    if (!nb::cast<nb::dict>(copyreg.attr("dispatch_table")).contains(bound_type))
        copyreg.attr("pickle")(
            bound_type, nb::cpp_function(&reduce_bound_method, nb::name("_reduce_bound_method")));
}

}  // namespace

KELVANE_MODULE(snapvault, m) {
    g_module = m;
    m.attr("__doc__") = kModuleDoc;

    // Standard imports; a failure here fails the load.
    m.attr("os") = kelvane::import("os");
    m.attr("pd") = pandas();
    nb::object typing = kelvane::import("typing");
    for (const char *name : {"Dict", "List", "Any", "Union", "Optional"})
        m.attr(name) = typing.attr(name);
    nb::object datetime_module = kelvane::import("datetime");
    m.attr("datetime") = datetime_module.attr("datetime");
    m.attr("timedelta") = datetime_module.attr("timedelta");
    m.attr("pa") = kelvane::import("pyarrow");
    m.attr("pq") = kelvane::import("pyarrow.parquet");
    m.attr("tqdm") = kelvane::import("tqdm").attr("tqdm");
    m.attr("bisect") = kelvane::import("bisect");
    nb::object abc = kelvane::import("abc");
    m.attr("ABC") = abc.attr("ABC");
    m.attr("abstractmethod") = abc.attr("abstractmethod");
    m.attr("warnings") = kelvane::import("warnings");

    // from .objstore import list_s3_objects, read_from_s3 (relative to this
    // module's package); a failure fails the load.
    nb::tuple wanted = nb::make_tuple("list_s3_objects", "read_from_s3");
    nb::object objstore =
        kelvane::import("builtins")
            .attr("__import__")("objstore", m.attr("__dict__"), nb::none(), wanted, 1);
    for (nb::handle name : wanted) {
        nb::object value = nb::getattr(objstore, name, nb::handle());
        if (!value.is_valid()) {
            nb::object message = add(add(nb::str("cannot import name '"), name),
                                     add(nb::str("' from "), nb::repr(objstore.attr("__name__"))));
            raise(PyExc_ImportError, message);
        }
        m.attr(name) = value;
    }

    const bool show_warnings = kelvane::bind_show_warnings(m);

    // Only a missing library is tolerated; a service that fails to start
    // fails the load.
    try {
        nb::object bql = kelvane::import("bql");
        m.attr("bql") = bql;
        m.attr("bql_Service") = bql.attr("Service");
        m.attr("bq") = bql.attr("Service")();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        m.attr("bql_Service") = nb::none();
        if (show_warnings) kelvane::warn("'bql' is not installed.");
    }
    try {
        m.attr("boto3") = kelvane::import("boto3");
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_ModuleNotFoundError)) throw;
        if (show_warnings) kelvane::warn("'boto3' is not installed.");
    }

    m.def("get_next_friday", &get_next_friday, arg("date_string"),
          nb::sig("def get_next_friday(date_string: str) -> str"), kNextFridayDoc);
    m.def("find_closest_earlier_date", &find_closest_earlier_date, arg("target_date_str"),
          arg("date_list"),
          nb::sig("def find_closest_earlier_date(target_date_str: str, date_list: list[str]) "
                  "-> Optional[str]"),
          kClosestEarlierDoc);
    m.def("ticker_to_figi", &ticker_to_figi, arg("tickers"), arg("bq"),
          nb::sig("def ticker_to_figi(tickers: Union[List[str], str], bq: bql_Service) "
                  "-> Dict[str, str]"),
          kTickerToFigiDoc);
    m.def("figi_to_ticker", &figi_to_ticker, arg("figis"), arg("bq"),
          nb::sig("def figi_to_ticker(figis: Union[List[str], str], bq: bql_Service) "
                  "-> Dict[str, str]"),
          kFigiToTickerDoc);

    define_classes(m);
}
