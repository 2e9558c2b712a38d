#include "series.h"

#include <nanobind/stl/string.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

namespace kelvane {

namespace {

// Handles owned for the life of the process (the modules that use them are
// never unloaded); set once while a module body runs, read-only afterwards.
PyObject *g_series_type = nullptr;
PyObject *g_ndarray_type = nullptr;
PyObject *g_np_empty = nullptr;
PyObject *g_from_array = nullptr;  // SingleBlockManager.from_array, when usable
PyObject *g_from_mgr = nullptr;    // Series._from_mgr, when usable
bool g_reweight_com1 = false;
bool g_bottleneck = false;

PyObject *keep(nb::object obj) { return obj.release().ptr(); }

// Python truth value (numpy's bool_ included).
bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

// Native little-endian 8-byte formats as the buffer protocol spells them.
bool format_is(const char *format, char code) {
    if (!format) return false;
    if (*format == '<' || *format == '@' || *format == '=') ++format;
    return format[0] == code && format[1] == '\0';
}

nb::object build_with_constructor(nb::handle values, nb::handle index, nb::handle name) {
    return nb::borrow(g_series_type)(values, nb::arg("index") = index, nb::arg("name") = name,
                                     nb::arg("copy") = false);
}

// pandas' own constructor spends most of a small call on argument handling;
// building the block manager directly gives the same Series.  Used only when
// this pandas version offers both internals and they produce a proper Series.
void probe_fast_constructor() {
    try {
        nb::object internals = nb::module_::import_("pandas.core.internals");
        nb::object from_array = internals.attr("SingleBlockManager").attr("from_array");
        nb::object from_mgr = nb::borrow(g_series_type).attr("_from_mgr");
        nb::object values = nb::borrow(g_np_empty)(2);
        nb::object index = nb::module_::import_("pandas").attr("RangeIndex")(2);
        nb::object mgr = from_array(values, index);
        nb::object series = from_mgr(mgr, mgr.attr("axes"));
        series.attr("name") = "probe";
        bool ok = (PyObject *)Py_TYPE(series.ptr()) == g_series_type && nb::len(series) == 2 &&
                  truthy(series.attr("index").attr("equals")(index)) &&
                  series.attr("_values").is(values) &&
                  series.attr("dtype").equal(nb::str("float64")) &&
                  series.attr("name").equal(nb::str("probe"));
        if (ok) {
            g_from_array = keep(from_array);
            g_from_mgr = keep(from_mgr);
        }
    } catch (const std::exception &) {
        // Internals changed: the public constructor is used.
    }
}

}  // namespace

void init_series_access() {
    if (g_series_type) return;
    nb::module_ pandas = nb::module_::import_("pandas");
    nb::module_ numpy = nb::module_::import_("numpy");
    g_series_type = keep(pandas.attr("Series"));
    g_ndarray_type = keep(numpy.attr("ndarray"));
    g_np_empty = keep(numpy.attr("empty"));
    probe_fast_constructor();
    // Whether this pandas re-derives the ewm weight for adjust=False, com == 1
    // (not tied to a version number: seen in pandas' sources for 3.x, absent
    // from pandas 3.1.2 and 2.2): ask it.  With a gap before the last value
    // the rule gives 0.75, the older one 2/3.
    nb::object probe = pandas.attr("Series")(nb::make_tuple(0.0, std::nan(""), 1.0));
    nb::object mean =
        probe.attr("ewm")(nb::arg("span") = 3, nb::arg("adjust") = false).attr("mean")();
    g_reweight_com1 = nb::cast<double>(mean.attr("iloc")[nb::int_(2)]) == 0.75;
    g_bottleneck =
        nb::cast<nb::dict>(nb::module_::import_("sys").attr("modules")).contains("bottleneck");
}

bool ewm_reweights_com1() { return g_reweight_com1; }

bool bottleneck_loaded() { return g_bottleneck; }

nb::handle series_type() { return g_series_type; }

bool is_plain_series(nb::handle obj) { return (PyObject *)Py_TYPE(obj.ptr()) == g_series_type; }

bool same_index(nb::handle a, nb::handle b) {
    if (a.is(b)) return true;
    // Views of one index (columns of one DataFrame) answer is_ in O(1); pandas
    // aligns operands exactly when equals is false (Series._align_for_op).
    return truthy(a.attr("is_")(b)) || truthy(a.attr("equals")(b));
}

bool plain_name(nb::handle name) { return name.is_none() || PyUnicode_CheckExact(name.ptr()); }

nb::object common_name(nb::handle a, nb::handle b) {
    if (a.is(b)) return nb::borrow(a);
    if (a.is_none() || b.is_none()) return nb::none();
    return a.equal(b) ? nb::borrow(a) : nb::none();
}

Column::~Column() {
    if (has_view_) PyBuffer_Release(&view_);
}

bool Column::load(nb::handle series) {
    values_ = nb::steal(PyObject_GetAttrString(series.ptr(), "_values"));
    if (!values_.is_valid()) throw nb::python_error();
    if ((PyObject *)Py_TYPE(values_.ptr()) != g_ndarray_type) return false;
    if (PyObject_GetBuffer(values_.ptr(), &view_, PyBUF_STRIDES | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return false;
    }
    has_view_ = true;
    if (view_.ndim != 1 || view_.itemsize != 8) return false;
    if (format_is(view_.format, 'd'))
        is_int_ = false;
    else if (format_is(view_.format, 'l') || format_is(view_.format, 'q'))
        is_int_ = true;
    else
        return false;
    size_ = static_cast<std::size_t>(view_.shape[0]);
    stride_ = view_.strides[0];
    if (!is_int_ && stride_ == 8) data_ = static_cast<const double *>(view_.buf);
    return true;
}

bool Column::materialise(double int_limit) {
    if (data_) return true;
    copy_.resize(size_);
    const char *base = static_cast<const char *>(view_.buf);
    for (std::size_t i = 0; i < size_; ++i) {
        const char *at = base + static_cast<Py_ssize_t>(i) * stride_;
        if (is_int_) {
            std::int64_t v;
            std::memcpy(&v, at, sizeof v);
            double d = static_cast<double>(v);  // numpy's int64 -> float64 cast
            if (int_limit > 0 && std::fabs(d) > int_limit) return false;
            copy_[i] = d;
        } else {
            std::memcpy(&copy_[i], at, sizeof(double));
        }
    }
    data_ = copy_.data();
    return true;
}

nb::object new_float_array(std::size_t n, double **data) {
    nb::object array = nb::borrow(g_np_empty)(n);
    Py_buffer view;
    if (PyObject_GetBuffer(array.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0)
        throw nb::python_error();
    *data = static_cast<double *>(view.buf);
    // The array owns the memory; the view only pinned it for the lookup.
    PyBuffer_Release(&view);
    return array;
}

nb::object make_series(nb::object values, nb::handle index, nb::handle name) {
    if (!g_from_mgr) return build_with_constructor(values, index, name);
    nb::object mgr = nb::borrow(g_from_array)(values, index);
    nb::object series = nb::borrow(g_from_mgr)(mgr, mgr.attr("axes"));
    series.attr("name") = name;
    return series;
}

}  // namespace kelvane
