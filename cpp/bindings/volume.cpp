// kelvane_data.ta.volume: OBV, A/D line, A/D oscillator, Chaikin money flow.
//
// Each indicator calls its helpers through the module's globals as they are
// at call time (a rebound global is honoured).  While a global still holds the
// helper bound at load, and the inputs are plain float64/int64 Series on one
// index, the arithmetic runs natively (cpp/core indicators) and equals the
// pandas expression bit for bit; otherwise the pandas expression itself runs.
#include "common/conventions.h"
#include "common/module.h"
#include "common/series.h"
#include "kelvane/indicators.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// ---------------------------------------------------------------------------
// Module globals and the helpers bound at load
// ---------------------------------------------------------------------------

PyObject *g_globals = nullptr;  // the module's dict (the module is never freed)

struct LoadedHelpers {
    PyObject *verify_series = nullptr;
    PyObject *get_offset = nullptr;
    PyObject *non_zero_range = nullptr;
    PyObject *signed_series = nullptr;
    PyObject *apply_offset = nullptr;
    PyObject *handle_fills = nullptr;
    PyObject *ema = nullptr;
    PyObject *ad = nullptr;
} g_loaded;

nb::object global(const char *name) {
    PyObject *value = PyDict_GetItemString(g_globals, name);
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

// ---------------------------------------------------------------------------
// Argument parsing with the interpreter's own messages
// ---------------------------------------------------------------------------

struct Signature {
    const char *function;
    std::vector<const char *> params;
    std::size_t required;
};

// Binds positional and keyword arguments to `params` (nullptr when not
// given); keywords that name no parameter go to `extras`.
void bind_arguments(const Signature &sig, nb::args args, nb::kwargs kwargs, nb::handle *values,
                    nb::dict &extras) {
    const std::size_t total = sig.params.size();
    const std::size_t given = nb::len(args);
    if (given > total) {
        std::string msg = std::string(sig.function) + "() takes from " +
                          std::to_string(sig.required) + " to " + std::to_string(total) +
                          " positional arguments but " + std::to_string(given) +
                          (given == 1 ? " was" : " were") + " given";
        throw nb::type_error(msg.c_str());
    }
    for (std::size_t i = 0; i < total; ++i) values[i] = i < given ? args[i] : nb::handle();
    for (auto [key, value] : kwargs) {
        bool matched = false;
        if (PyUnicode_CheckExact(key.ptr())) {
            std::string name = kelvane::to_string(key);
            for (std::size_t i = 0; i < total; ++i) {
                if (name != sig.params[i]) continue;
                if (values[i].is_valid()) {
                    std::string msg = std::string(sig.function) +
                                      "() got multiple values for argument '" + name + "'";
                    throw nb::type_error(msg.c_str());
                }
                values[i] = value;
                matched = true;
                break;
            }
        }
        if (!matched) extras[key] = value;
    }
    std::vector<std::string> missing;
    for (std::size_t i = 0; i < sig.required; ++i)
        if (!values[i].is_valid()) missing.push_back(std::string("'") + sig.params[i] + "'");
    if (!missing.empty()) {
        std::string list;
        for (std::size_t i = 0; i < missing.size(); ++i) {
            if (i > 0) list += missing.size() > 2 ? ", " : " ";
            if (i > 0 && i + 1 == missing.size()) list += "and ";
            list += missing[i];
        }
        std::string msg = std::string(sig.function) + "() missing " +
                          std::to_string(missing.size()) + " required positional argument" +
                          (missing.size() == 1 ? "" : "s") + ": " + list;
        throw nb::type_error(msg.c_str());
    }
}

nb::handle or_none(nb::handle value) { return value.is_valid() ? value : nb::none(); }

// A period: the value when it is true and greater than 0, else the default.
nb::object period(nb::handle value, const char *name, long fallback) {
    nb::object coerced = kelvane::coerce_int(or_none(value), name);
    if (!coerced.is_none() && PyObject_IsTrue(coerced.ptr()) == 1 && coerced > nb::int_(0))
        return nb::steal(PyNumber_Long(coerced.ptr()));  // bool -> plain int for the label
    return nb::int_(fallback);
}

std::string decimal(nb::handle integer) { return kelvane::to_string(nb::str(integer)); }

// ---------------------------------------------------------------------------
// Helper calls through the globals
// ---------------------------------------------------------------------------

nb::object verify(nb::handle series, nb::handle min_length = nb::handle()) {
    nb::object fn = global("verify_series");
    if (fn.is(g_loaded.verify_series)) {
        // The loaded helper: a pandas Series at least min_length rows long.
        if (!nb::isinstance(series, kelvane::series_type())) return nb::none();
        if (min_length.is_valid() && !(nb::int_(nb::len(series)) >= min_length)) return nb::none();
        return nb::borrow(series);
    }
    return min_length.is_valid() ? fn(series, min_length) : fn(series);
}

nb::object offset_to_apply(nb::handle offset) {
    nb::object fn = global("get_offset");
    nb::object result;
    if (fn.is(g_loaded.get_offset) && offset.is_none())
        result = nb::int_(0);
    else if (fn.is(g_loaded.get_offset) && PyLong_CheckExact(offset.ptr()))
        result = nb::borrow(offset);
    else
        result = fn(offset);
    if (result.is_none() || PyLong_Check(result.ptr())) return result;
    bool numeric = !PyUnicode_Check(result.ptr()) && !PyBytes_Check(result.ptr()) &&
                   (nb::hasattr(result, "__int__") || nb::hasattr(result, "__index__"));
    if (numeric) {
        PyObject *truncated = PyNumber_Long(result.ptr());
        if (!truncated) throw nb::python_error();
        return nb::steal(truncated);
    }
    std::string type = kelvane::value_type_name(result);
    if (type.size() > 200) type.resize(200);
    throw nb::type_error(("Expected int, got " + type).c_str());
}

// Offset, fills, name and category: the steps every indicator ends with.
nb::object finish(nb::object result, nb::handle offset, const nb::dict &extras,
                  const std::string &label, bool named = false) {
    // `named`: result is a Series made natively that already carries the label.
    nb::handle made = result;
    nb::object apply = global("_apply_offset");
    bool no_shift = apply.is(g_loaded.apply_offset) && PyLong_CheckExact(offset.ptr()) &&
                    offset.equal(nb::int_(0));
    if (!no_shift) result = apply(result, offset);
    nb::object fills = global("_handle_fills");
    if (!(fills.is(g_loaded.handle_fills) && nb::len(extras) == 0)) {
        nb::object positional = nb::make_tuple(result);
        nb::dict keywords = extras;  // the callee gets its own copy of the caller's kwargs
        result = nb::steal(PyObject_Call(fills.ptr(), positional.ptr(), keywords.ptr()));
        if (!result.is_valid()) throw nb::python_error();
    }
    if (!(named && result.is(made))) result.attr("name") = label.c_str();
    result.attr("category") = "volume";
    return result;
}

// ---------------------------------------------------------------------------
// Native evaluation over aligned plain Series
// ---------------------------------------------------------------------------

// Columns of N plain numeric Series on equal indexes; false when any input
// is not eligible (the caller then evaluates the pandas expression).  `index`
// receives the index of series[result_from], the operand whose index pandas
// gives the result of the expression.
template <std::size_t N>
bool load_aligned(const std::array<nb::handle, N> &series, std::size_t result_from,
                  std::array<kelvane::Column, N> &cols, nb::object &index) {
    for (nb::handle s : series)
        if (!kelvane::is_plain_series(s)) return false;
    index = series[result_from].attr("index");
    for (std::size_t i = 0; i < N; ++i)
        if (i != result_from && !kelvane::same_index(index, series[i].attr("index"))) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (!cols[i].load(series[i]) || cols[i].size() != cols[0].size()) return false;
    return true;
}

template <std::size_t N, typename Kernel>
nb::object run_native(const std::array<nb::handle, N> &series, std::size_t result_from,
                      bool need_rows, const char *label, Kernel kernel, std::size_t min_rows = 0) {
    std::array<kelvane::Column, N> cols;
    nb::object index;
    if (!load_aligned(series, result_from, cols, index)) return nb::object();
    std::size_t n = cols[0].size();
    if ((need_rows && n == 0) || n < min_rows) return nb::object();
    double *out;
    nb::object values = kelvane::new_float_array(n, &out);
    bool done = true;
    {
        nb::gil_scoped_release unlocked;
        for (auto &col : cols) done = done && col.materialise(kelvane::kExactIntLimit);
        if (done) {
            std::array<const double *, N> data;
            for (std::size_t i = 0; i < N; ++i) data[i] = cols[i].data();
            kernel(data, n, out);
        }
    }
    if (!done) return nb::object();
    return kelvane::make_series(values, index, nb::str(label));
}

// ---------------------------------------------------------------------------
// The indicators
// ---------------------------------------------------------------------------

const Signature kObv{"obv", {"close", "volume", "offset"}, 2};
const Signature kAd{"ad", {"high", "low", "close", "volume", "offset"}, 4};
const Signature kAdosc{"adosc", {"high", "low", "close", "volume", "fast", "slow", "offset"}, 4};
const Signature kCmf{"cmf", {"high", "low", "close", "volume", "length", "offset"}, 4};

// ((close - low) - (high - close)) / non_zero_range(high, low), through pandas.
nb::object clv_pandas(nb::handle nzr, nb::handle high, nb::handle low, nb::handle close) {
    nb::object hl = nb::borrow(nzr)(high, low);
    // Python's order of evaluation (C++ leaves operand order unspecified).
    nb::object close_low = close - low;
    nb::object high_close = high - close;
    return (close_low - high_close) / hl;
}

nb::object obv(nb::args args, nb::kwargs kwargs) {
    nb::handle v[3];
    nb::dict extras;
    bind_arguments(kObv, args, kwargs, v, extras);
    nb::object offset = kelvane::coerce_int(or_none(v[2]), "offset");

    nb::object close = verify(v[0]);
    nb::object volume = verify(v[1]);
    offset = offset_to_apply(offset);
    if (close.is_none() || volume.is_none()) return nb::none();

    nb::object sign = global("signed_series");
    nb::object raw;
    if (sign.is(g_loaded.signed_series))
        raw =
            run_native<2>({close, volume}, 0, true, "OBV", [](auto &d, std::size_t n, double *out) {
                kelvane::ta::on_balance_volume(d[0], d[1], n, out);
            });
    bool named = raw.is_valid();
    if (!named) raw = (sign(close, "initial"_a = 1) * volume).attr("cumsum")();
    return finish(raw, offset, extras, "OBV", named);
}

// The A/D line once the arguments are bound (adosc calls it the same way).
nb::object ad_line(nb::handle high_in, nb::handle low_in, nb::handle close_in, nb::handle volume_in,
                   nb::handle offset_in, const nb::dict &extras) {
    nb::object offset = kelvane::coerce_int(offset_in, "offset");
    nb::object high = verify(high_in);
    nb::object low = verify(low_in);
    nb::object close = verify(close_in);
    nb::object volume = verify(volume_in);
    offset = offset_to_apply(offset);
    if (high.is_none() || low.is_none() || close.is_none() || volume.is_none()) return nb::none();

    nb::object nzr = global("non_zero_range");
    nb::object raw;
    if (nzr.is(g_loaded.non_zero_range))
        raw = run_native<4>(
            {high, low, close, volume}, 2, false, "AD", [](auto &d, std::size_t n, double *out) {
                kelvane::ta::accumulation_distribution(d[0], d[1], d[2], d[3], n, out);
            });
    bool named = raw.is_valid();
    if (!named) raw = (clv_pandas(nzr, high, low, close) * volume).attr("cumsum")();
    return finish(raw, offset, extras, "AD", named);
}

nb::object ad(nb::args args, nb::kwargs kwargs) {
    nb::handle v[5];
    nb::dict extras;
    bind_arguments(kAd, args, kwargs, v, extras);
    return ad_line(v[0], v[1], v[2], v[3], or_none(v[4]), extras);
}

// True when adosc may compute natively from the four series: the A/D line
// and the EMAs it would call are the loaded ones, and so is every helper they
// call in turn (so the native pass does what those calls would do).
bool adosc_is_native(nb::handle fast, nb::handle slow) {
    const std::pair<const char *, PyObject *> loaded[] = {
        {"ad", g_loaded.ad},
        {"ema", g_loaded.ema},
        {"verify_series", g_loaded.verify_series},
        {"get_offset", g_loaded.get_offset},
        {"non_zero_range", g_loaded.non_zero_range},
        {"_apply_offset", g_loaded.apply_offset},
        {"_handle_fills", g_loaded.handle_fills},
    };
    for (const auto &[name, original] : loaded)
        if (!global(name).is(original)) return false;
    if (kelvane::bottleneck_loaded()) return false;
    // Periods beyond any length make ema refuse the input: the pandas route raises.
    nb::int_ limit(PY_SSIZE_T_MAX);
    return !(fast > limit) && !(slow > limit);
}

nb::object adosc(nb::args args, nb::kwargs kwargs) {
    nb::handle v[7];
    nb::dict extras;
    bind_arguments(kAdosc, args, kwargs, v, extras);
    nb::object fast = period(v[4], "fast", 3);
    nb::object slow = period(v[5], "slow", 10);
    nb::object offset = kelvane::coerce_int(or_none(v[6]), "offset");

    const std::string label = "ADOSC_" + decimal(fast) + "_" + decimal(slow);
    nb::object raw;
    if (adosc_is_native(fast, slow)) {
        // Every helper the A/D line and the EMAs would use is the loaded one:
        // A/D line and both EMAs run as one native pass when the inputs allow.
        std::size_t f = nb::cast<std::size_t>(fast), s = nb::cast<std::size_t>(slow);
        std::size_t longest = f > s ? f : s;
        bool reweight = kelvane::ewm_reweights_com1();
        raw = run_native<4>(
            {or_none(v[0]), or_none(v[1]), or_none(v[2]), or_none(v[3])}, 2, true, label.c_str(),
            [f, s, longest, reweight](auto &d, std::size_t n, double *out) {
                kelvane::ta::accumulation_distribution_oscillator(d[0], d[1], d[2], d[3], n, f, s,
                                                                  reweight, out);
            },
            longest);
    }
    if (raw.is_valid()) {
        offset = offset_to_apply(offset);
        return finish(raw, offset, extras, label, true);
    }

    // The A/D line with the four series only: no offset, no fills.
    nb::object ad_fn = global("ad");
    nb::object line;
    if (ad_fn.is(g_loaded.ad))
        line = ad_line(or_none(v[0]), or_none(v[1]), or_none(v[2]), or_none(v[3]), nb::none(),
                       nb::dict());
    else
        line = ad_fn("high"_a = or_none(v[0]), "low"_a = or_none(v[1]), "close"_a = or_none(v[2]),
                     "volume"_a = or_none(v[3]));
    offset = offset_to_apply(offset);
    if (line.is_none()) return nb::none();

    nb::object ema = global("ema");
    // Left operand first, as Python evaluates the expression.
    nb::object fast_ema = ema(line, "length"_a = fast);
    nb::object slow_ema = ema(line, "length"_a = slow);
    raw = fast_ema - slow_ema;
    return finish(raw, offset, extras, label);
}

nb::object cmf(nb::args args, nb::kwargs kwargs) {
    nb::handle v[6];
    nb::dict extras;
    bind_arguments(kCmf, args, kwargs, v, extras);
    nb::object length = period(v[4], "length", 20);
    nb::object offset = kelvane::coerce_int(or_none(v[5]), "offset");

    nb::object high = verify(v[0], length);
    nb::object low = verify(v[1], length);
    nb::object close = verify(v[2], length);
    nb::object volume = verify(v[3], length);
    offset = offset_to_apply(offset);
    if (high.is_none() || low.is_none() || close.is_none() || volume.is_none()) return nb::none();

    const std::string label = "CMF_" + decimal(length);
    nb::object nzr = global("non_zero_range");
    nb::object raw;
    if (nzr.is(g_loaded.non_zero_range)) {
        // A window longer than the series only yields missing values.
        nb::int_ cap(nb::len(high) + 1);
        std::size_t window = nb::cast<std::size_t>(length > cap ? nb::object(cap) : length);
        raw = run_native<4>({high, low, close, volume}, 2, false, label.c_str(),
                            [window](auto &d, std::size_t n, double *out) {
                                kelvane::ta::chaikin_money_flow(d[0], d[1], d[2], d[3], n, window,
                                                                out);
                            });
    }
    bool named = raw.is_valid();
    if (!named) {
        nb::object flow = clv_pandas(nzr, high, low, close) * volume;
        nb::object flow_sum = flow.attr("rolling")(length).attr("sum")();
        nb::object volume_sum = volume.attr("rolling")(length).attr("sum")();
        raw = flow_sum / volume_sum;
    }
    return finish(raw, offset, extras, label, named);
}

PyObject *loaded(nb::module_ m, const char *name) {
    nb::object value = nb::getattr(m, name);
    return value.release().ptr();  // held for the life of the process
}

}  // namespace

KELVANE_MODULE(volume, m) {
    m.attr("__doc__") = "Volume indicators: OBV, A/D Line, A/D Oscillator, Chaikin Money Flow.";
    kelvane::init_series_access();

    m.attr("Optional") = kelvane::import("typing").attr("Optional");
    m.attr("np") = kelvane::import("numpy");
    m.attr("Series") = kelvane::import("pandas").attr("Series");
    nb::module_ utils = kelvane::import("kelvane_data.ta.utils");
    for (const char *name : {"verify_series", "get_drift", "get_offset", "non_zero_range",
                             "signed_series", "_apply_offset", "_handle_fills"})
        m.attr(name) = nb::getattr(utils, name);  // a missing helper fails the load
    m.attr("ema") = nb::getattr(kelvane::import("kelvane_data.ta.overlap"), "ema");

    g_globals = PyModule_GetDict(m.ptr());
    g_loaded.verify_series = loaded(m, "verify_series");
    g_loaded.get_offset = loaded(m, "get_offset");
    g_loaded.non_zero_range = loaded(m, "non_zero_range");
    g_loaded.signed_series = loaded(m, "signed_series");
    g_loaded.apply_offset = loaded(m, "_apply_offset");
    g_loaded.handle_fills = loaded(m, "_handle_fills");
    g_loaded.ema = loaded(m, "ema");

    m.def("obv", &obv,
          nb::sig("def obv(close: Series, volume: Series, offset: int = None, **kwargs) "
                  "-> Optional[Series]"),
          "On-Balance Volume (OBV).");
    m.def("ad", &ad,
          nb::sig("def ad(high: Series, low: Series, close: Series, volume: Series, "
                  "offset: int = None, **kwargs) -> Optional[Series]"),
          "Accumulation/Distribution Line (AD).");
    m.def("adosc", &adosc,
          nb::sig("def adosc(high: Series, low: Series, close: Series, volume: Series, "
                  "fast: int = None, slow: int = None, offset: int = None, **kwargs) "
                  "-> Optional[Series]"),
          "Chaikin A/D Oscillator: EMA(fast) - EMA(slow) of AD line.");
    m.def("cmf", &cmf,
          nb::sig("def cmf(high: Series, low: Series, close: Series, volume: Series, "
                  "length: int = None, offset: int = None, **kwargs) -> Optional[Series]"),
          "Chaikin Money Flow (CMF).");
    g_loaded.ad = loaded(m, "ad");
}
