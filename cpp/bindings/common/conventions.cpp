/*
 * Implements the call-boundary helpers declared in conventions.h: each check compares a value's
 * exact type and raises TypeError with a message built from `value_type_name`, whose pieces are
 * clipped to bound the text. `coerce_int` applies the int annotation rule, the return checks
 * mirror the argument checks with a shorter message, and the remaining functions read the
 * environment, issue warnings, fetch module globals and extract UTF-8 text. Every function assumes
 * the GIL is held and reports interpreter failures as nb::python_error.
 */
#include "conventions.h"

#include <nanobind/stl/string.h>  // nb::cast<std::string> needs this caster

#include <cstdlib>

namespace kelvane {

std::string value_type_name(nb::handle obj) {
    nb::handle type = (PyObject *)Py_TYPE(obj.ptr());
    std::string name = nb::cast<std::string>(type.attr("__name__"));
    // Static (non-heap) types outside builtins carry their module in tp_name.
    bool heap = (PyType_GetFlags((PyTypeObject *)type.ptr()) & Py_TPFLAGS_HEAPTYPE) != 0;
    // Heap types (classes defined in Python) keep the bare `__name__`, while a static type such as
    // numpy.float64 becomes "numpy.float64"; builtins like str stay "str".
    if (!heap) {
        // The None default and the str test mean a type without a text `__module__` falls back to
        // the bare name instead of raising.
        nb::object module = nb::getattr(type, "__module__", nb::none());
        if (nb::isinstance<nb::str>(module)) {
            std::string mod = nb::cast<std::string>(module);
            if (mod != "builtins") return mod + "." + name;
        }
    }
    return name;
}

// Each piece is capped at 200 bytes, so a long argument name or type name cannot make the message
// grow without bound.
static std::string clip(std::string text) {
    if (text.size() > 200) text.resize(200);
    return text;
}

void raise_arg_type(const char *arg, const char *expected, nb::handle value) {
    std::string msg = "Argument '" + clip(arg) + "' has incorrect type (expected " +
                      clip(expected) + ", got " + clip(value_type_name(value)) + ")";
    throw nb::type_error(msg.c_str());
}

void require_exact(nb::handle value, nb::handle type, const char *arg, const char *expected,
                   bool allow_none) {
    // Type identity, not isinstance, so a subclass of str, list or dict is refused just like an
    // unrelated type.
    if ((PyObject *)Py_TYPE(value.ptr()) == type.ptr()) return;
    if (allow_none && value.is_none()) return;
    raise_arg_type(arg, expected, value);
}

void require_str(nb::handle value, const char *arg, bool allow_none) {
    require_exact(value, (PyObject *)&PyUnicode_Type, arg, "str", allow_none);
}

void require_list(nb::handle value, const char *arg, bool allow_none) {
    require_exact(value, (PyObject *)&PyList_Type, arg, "list", allow_none);
}

void require_dict(nb::handle value, const char *arg, bool allow_none) {
    require_exact(value, (PyObject *)&PyDict_Type, arg, "dict", allow_none);
}

nb::object coerce_int(nb::handle value, const char *arg) {
    if (value.is_none()) return nb::none();
    // PyLong_Check accepts int subclasses, so True passes through unchanged as a bool rather than
    // being turned into 1.
    if (PyLong_Check(value.ptr())) return nb::borrow(value);
    // Any other number (float, Decimal, numpy scalar, ...) is truncated by int().
    bool numeric = PyObject_HasAttrString(value.ptr(), "__int__") ||
                   PyObject_HasAttrString(value.ptr(), "__index__");
    // str and bytes are excluded explicitly, so "3" is refused with the type error rather than
    // parsed; 3.7 becomes 3 and -3.7 becomes -3.
    if (numeric && !PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr())) {
        PyObject *converted = PyNumber_Long(value.ptr());
        if (converted) return nb::steal(converted);
        // A numeric value int() cannot convert (float nan raises ValueError) propagates that
        // interpreter error, not the argument type error.
        throw nb::python_error();
    }
    raise_arg_type(arg, "int", value);
}

static nb::object check_return(nb::object result, PyObject *type, const char *name,
                               bool allow_none) {
    if ((PyObject *)Py_TYPE(result.ptr()) == type) return result;
    if (allow_none && result.is_none()) return result;
    std::string msg = std::string("Expected ") + name + ", got " + clip(value_type_name(result));
    throw nb::type_error(msg.c_str());
}

nb::object check_return_str(nb::object result, bool allow_none) {
    return check_return(std::move(result), (PyObject *)&PyUnicode_Type, "str", allow_none);
}

nb::object check_return_dict(nb::object result) {
    return check_return(std::move(result), (PyObject *)&PyDict_Type, "dict", false);
}

std::string list_display(nb::handle list) {
    // The interpreter's own display of a list of texts.
    return nb::cast<std::string>(nb::repr(list));
}

bool bind_show_warnings(nb::module_ m) {
    nb::object environ = import("os").attr("environ");
    nb::object value = environ.attr("get")("SHOW_WARNINGS", "0");
    // Only the exact text "1" enables warnings; "true", "yes" or "01" all give False.
    bool show = nb::isinstance<nb::str>(value) && nb::cast<std::string>(value) == "1";
    m.attr("SHOW_WARNINGS") = nb::bool_(show);
    return show;
}

void warn(const std::string &message) {
    // PyErr_WarnEx returns non-zero when a warnings filter turns the warning into an error, and
    // that exception is then raised to the caller.
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw nb::python_error();
}

nb::object module_global(nb::handle module, const char *name) { return nb::getattr(module, name); }

nb::object require_global(nb::handle module, const char *name) {
    PyObject *globals = PyModule_GetDict(module.ptr());  // borrowed
    if (!globals) throw nb::python_error();
    // Reading the globals dict directly skips attribute lookup, so only a name the module actually
    // bound is found; the borrowed pointer is turned into an owned reference on return.
    PyObject *value = PyDict_GetItemString(globals, name);  // borrowed
    if (!value) {
        PyErr_Format(PyExc_NameError, "name '%s' is not defined", name);
        throw nb::python_error();
    }
    return nb::borrow(value);
}

std::string to_string(nb::handle str) {
    // The interpreter's own encoder, so a text it cannot encode (a lone
    // surrogate) raises UnicodeEncodeError instead of a bare cast failure.
    Py_ssize_t size = 0;
    const char *utf8 = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (!utf8) throw nb::python_error();
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace kelvane
