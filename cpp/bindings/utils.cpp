// kelvane_data.ta.utils: Series helpers shared by the technical indicators.
//
// non_zero_range and signed_series compute natively for plain float64/int64
// Series on one index; anything else goes through the same pandas expression
// (so both routes give identical Series: values, dtype, index, name).
#include "common/conventions.h"
#include "common/module.h"
#include "common/series.h"
#include "kelvane/indicators.h"

#include <nanobind/stl/string.h>

#include <cmath>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// numbers.Real / numbers.Integral, held for the life of the process.
PyObject *g_real = nullptr;
PyObject *g_integral = nullptr;
// numpy.sign and numpy.where, looked up once at module init and used only by the pandas fallback
// routes of signed_series and non_zero_range.
PyObject *g_np_sign = nullptr;
PyObject *g_np_where = nullptr;

// PyObject_IsInstance returns -1 when the check itself fails, for example when __instancecheck__
// raises. That case is re-raised as the pending Python error rather than being read as false.
bool is_instance(nb::handle obj, PyObject *cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls);
    if (r < 0) throw nb::python_error();
    return r == 1;
}

// Caps the reported type name at 200 characters, so the error text built from it stays bounded
// whatever the object's type is called.
std::string clipped_type_name(nb::handle obj) {
    std::string name = kelvane::value_type_name(obj);
    if (name.size() > 200) name.resize(200);
    return name;
}

// Returns the same object when it passes. The length test is a Python comparison between ints, so
// a 5-row Series gives None for min_length 10 and the Series for min_length 5.
nb::object verify_series(nb::handle series, nb::handle min_length) {
    if (!is_instance(series, kelvane::series_type().ptr())) return nb::none();
    if (min_length.is_none()) return nb::borrow(series);
    nb::int_ length(nb::len(series));
    return length >= min_length ? nb::borrow(series) : nb::none();
}

// Exact ints pass through unchanged. Floats and other numbers.Real values go through int(), which
// truncates toward zero: 2.9 gives 2 and -2.9 gives -2. bool is not an exact int but is Real, so
// True gives 1. A NaN or infinite float makes int() raise, and that error propagates.
nb::object get_offset(nb::handle x) {
    if (x.is_none()) return nb::int_(0);
    if (PyLong_CheckExact(x.ptr())) return nb::borrow(x);
    if (PyFloat_CheckExact(x.ptr()) || is_instance(x, g_real)) {
        PyObject *truncated = PyNumber_Long(x.ptr());
        if (!truncated) throw nb::python_error();
        return nb::steal(truncated);
    }
    throw nb::type_error(("Expected int, got " + clipped_type_name(x)).c_str());
}

// The x > 0 test is Python's own comparison, so an object that cannot be compared with int raises
// TypeError here. Values at or below zero fall back to 1, so -3 gives 1, while 2.7 gives int(2.7)
// = 2.
nb::object get_drift(nb::handle x) {
    if (x.is_none()) return nb::int_(1);
    if (!(x > nb::int_(0))) return nb::int_(1);
    PyObject *truncated = PyNumber_Long(x.ptr());
    if (!truncated) throw nb::python_error();
    return nb::steal(truncated);
}

// `x == 0` as Python evaluates it (element-wise for Series and arrays).
nb::object equals_zero(nb::handle x) {
    nb::int_ zero(0);
    PyObject *result = PyObject_RichCompare(x.ptr(), zero.ptr(), Py_EQ);
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

// Pandas route, also reached for scalars and arrays; the kind of result follows high - low. When a
// Series has no zero difference it is returned as computed, keeping an integer dtype. With a zero,
// [3,5] - [3,4] = [0,1] becomes the float64 Series [eps, 1.0].
nb::object non_zero_range_pandas(nb::handle high, nb::handle low) {
    nb::object diff = high - low;
    nb::float_ eps(kelvane::ta::kRangeEpsilon);
    if (nb::isinstance(diff, kelvane::series_type())) {
        nb::object zero = equals_zero(diff);
        // PyObject_IsTrue returns -1 on failure, which is raised instead of being taken as true.
        int any_zero = PyObject_IsTrue(zero.attr("to_numpy")().attr("any")().ptr());
        if (any_zero < 0) throw nb::python_error();
        if (!any_zero) return diff;
        // Integer ranges become float64 first: pandas 2.2's mask would
        // otherwise cast the epsilon back to the integer 0.
        std::string kind = kelvane::to_string(diff.attr("dtype").attr("kind"));
        if (kind == "i" || kind == "u" || kind == "b") diff = diff.attr("astype")("float64");
        return diff.attr("mask")(zero, eps);
    }
    // Other objects that have a mask method are masked directly, without the integer-to-float
    // step.
    if (nb::hasattr(diff, "mask")) return diff.attr("mask")(equals_zero(diff), eps);
    // Python int or float scalars: a zero difference yields eps itself; any other difference is
    // returned unchanged.
    if (PyFloat_Check(diff.ptr()) || PyLong_Check(diff.ptr()))
        return diff.equal(nb::int_(0)) ? nb::object(eps) : diff;
    // Anything left, such as a numpy array, goes through numpy.where, which puts eps at the zero
    // positions.
    return nb::borrow(g_np_where)(equals_zero(diff), eps, diff);
}

// The native route needs both Series to be plain and to share one index, names that plain_name
// accepts, and equal-length non-integer columns that load and materialise. The && chain
// short-circuits, so the loads run only after the cheaper checks pass. Any failed condition falls
// through to the pandas route below.
nb::object non_zero_range(nb::handle high, nb::handle low) {
    if (kelvane::is_plain_series(high) && kelvane::is_plain_series(low)) {
        nb::object index = high.attr("index");
        nb::object high_name = high.attr("name"), low_name = low.attr("name");
        kelvane::Column h, l;
        // Integer ranges keep their integer dtype in pandas: float64 only here.
        if (kelvane::same_index(index, low.attr("index")) && kelvane::plain_name(high_name) &&
            kelvane::plain_name(low_name) && h.load(high) && l.load(low) && !h.is_int() &&
            !l.is_int() && h.size() == l.size() && h.materialise(0) && l.materialise(0)) {
            double *out;
            nb::object values = kelvane::new_float_array(h.size(), &out);
            {
                // The GIL is released only around the loop over raw buffers; no Python object is
                // touched inside this block.
                nb::gil_scoped_release unlocked;
                kelvane::ta::non_zero_range(h.data(), l.data(), h.size(), out);
            }
            return kelvane::make_series(values, index, kelvane::common_name(high_name, low_name));
        }
    }
    return non_zero_range_pandas(high, low);
}

// The first value of a native signed series: None -> NaN (the missing change),
// an exactly representable int or a float -> itself; anything else -> pandas.
bool initial_value(nb::handle initial, double *value) {
    if (initial.is_none()) {
        *value = std::nan("");
        return true;
    }
    if (PyFloat_CheckExact(initial.ptr())) {
        *value = PyFloat_AsDouble(initial.ptr());
        return true;
    }
    if (PyLong_CheckExact(initial.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(initial.ptr(), &overflow);
        // Beyond ±2^53 not every integer has an exact double (2^53+1 would round), and the
        // overflow flag covers ints too large for long long. Such values return false and take the
        // pandas route, which stores initial as given.
        if (overflow || v > (1LL << 53) || v < -(1LL << 53)) return false;
        *value = static_cast<double>(v);
        return true;
    }
    return false;
}

// numpy.sign(series.diff()) leaves NaN in the first row, because diff has no earlier row. So
// [1,3,3,2] gives [NaN,1,0,-1], and initial=0 gives [0,1,0,-1]. The native route runs only for a
// plain, non-empty Series with an initial that converts exactly. If materialise fails without the
// GIL, the output array allocated above is dropped and the pandas route runs instead.
nb::object signed_series(nb::handle series, nb::handle initial) {
    double first;
    if (kelvane::is_plain_series(series) && initial_value(initial, &first)) {
        kelvane::Column x;
        if (x.load(series) && x.size() > 0) {
            double *out;
            nb::object values = kelvane::new_float_array(x.size(), &out);
            bool done;
            {
                nb::gil_scoped_release unlocked;
                done = x.materialise(kelvane::kExactIntLimit);
                if (done) kelvane::ta::signed_change(x.data(), x.size(), first, out);
            }
            if (done)
                return kelvane::make_series(values, series.attr("index"), series.attr("name"));
        }
    }
    nb::object sign = nb::borrow(g_np_sign)(series.attr("diff")());
    // iloc[0] overwrites the first row by position, so this works whatever labels the index holds.
    if (!initial.is_none()) sign.attr("iloc")[0] = initial;
    return sign;
}

// bool is excluded on purpose, because it counts as Integral, so True leaves the series unshifted.
// Non-integral offsets such as 1.5 also return the series itself instead of raising.
nb::object apply_offset(nb::handle series, nb::handle offset) {
    bool integer = !PyBool_Check(offset.ptr()) &&
                   (PyLong_CheckExact(offset.ptr()) || is_instance(offset, g_integral));
    if (integer && !offset.equal(nb::int_(0))) return series.attr("shift")(offset);
    return nb::borrow(series);
}

// fillna runs before fill_method, so a fill value leaves no gaps for ffill or bfill to fill. A
// non-string fill_method maps to an empty name and raises unless it is None. With neither key
// present the input object itself is returned.
nb::object handle_fills(nb::handle series, nb::kwargs kwargs) {
    nb::object result = nb::borrow(series);
    if (kwargs.contains("fillna")) result = result.attr("fillna")(kwargs["fillna"]);
    if (kwargs.contains("fill_method")) {
        nb::object method = kwargs["fill_method"];
        std::string name = PyUnicode_CheckExact(method.ptr()) ? kelvane::to_string(method) : "";
        if (name == "ffill")
            result = result.attr("ffill")();
        else if (name == "bfill")
            result = result.attr("bfill")();
        else if (!method.is_none())
            throw nb::value_error(("fill_method must be 'ffill', 'bfill' or None, got " +
                                   nb::cast<std::string>(nb::repr(method)))
                                      .c_str());
    }
    return result;
}

}  // namespace

KELVANE_MODULE(utils, m) {
    m.attr("__doc__") = "Series helpers shared by the technical indicators.";
    kelvane::init_series_access();
    nb::module_ numbers = kelvane::import("numbers");
    nb::module_ numpy = kelvane::import("numpy");
    // release() gives up the new references, so the four global pointers stay valid after this
    // scope ends. The helpers above rely on these globals being set here before any of them is
    // called.
    g_real = nb::object(numbers.attr("Real")).release().ptr();
    g_integral = nb::object(numbers.attr("Integral")).release().ptr();
    g_np_sign = nb::object(numpy.attr("sign")).release().ptr();
    g_np_where = nb::object(numpy.attr("where")).release().ptr();

    m.def("verify_series", &verify_series, kelvane::arg("series"),
          kelvane::arg("min_length") = nb::none(),
          nb::sig("def verify_series(series: pandas.Series, min_length: Optional[int] = None) "
                  "-> Optional[pandas.Series]"),
          "The series when it is a pandas Series at least min_length rows long (any length "
          "when min_length is None), else None.");
    m.def("get_offset", &get_offset, kelvane::arg("x"), nb::sig("def get_offset(x: Any) -> int"),
          "Offset to apply: 0 for None, int(x) (truncation) for a real number; anything else "
          "raises TypeError.");
    m.def("get_drift", &get_drift, kelvane::arg("x"), nb::sig("def get_drift(x: Any) -> int"),
          "Drift to use: 1 for None or a value not above 0, else int(x).");
    m.def("non_zero_range", &non_zero_range, kelvane::arg("high"), kelvane::arg("low"),
          nb::sig("def non_zero_range(high: pandas.Series, low: pandas.Series) -> pandas.Series"),
          "high - low, with every exact zero replaced by the machine epsilon "
          "(2.220446049250313e-16) so that the range can be a divisor.");
    m.def("signed_series", &signed_series, kelvane::arg("series"),
          kelvane::arg("initial") = nb::none(),
          nb::sig("def signed_series(series: pandas.Series, initial: Optional[float] = None) "
                  "-> pandas.Series"),
          "Sign (+1, -1, 0) of the change from the previous row, as floats; the first row "
          "takes initial.");
    m.def("_apply_offset", &apply_offset, kelvane::arg("series"), kelvane::arg("offset"),
          nb::sig("def _apply_offset(series: pandas.Series, offset: int) -> pandas.Series"),
          "series.shift(offset) for a non-zero integer offset, else the series itself.");
    m.def("_handle_fills", &handle_fills, kelvane::arg("series"), nb::arg("kwargs"),
          nb::sig("def _handle_fills(series: pandas.Series, **kwargs) -> pandas.Series"),
          "Fills missing values as asked: fillna=<value> fills them with the value, then "
          "fill_method='ffill' or 'bfill' fills forward or backward. Without these keys the "
          "series is returned unchanged.");
}
