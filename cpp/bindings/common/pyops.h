// Small wrappers over the interpreter's object protocol for binding code that
// works on pandas objects: item access, column assignment, truth tests,
// operators and raising.  Each turns a Python error into nb::python_error.
//
// All functions here must be called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

namespace kelvane::py {

namespace nb = nanobind;

/// Owns a new reference returned by a C API call; a null result raises the
/// pending Python error.
inline nb::object steal_or_throw(PyObject *result) {
    if (!result) throw nb::python_error();
    return nb::steal(result);
}

/// obj[key] through the object's own __getitem__.
inline nb::object get_item(nb::handle obj, nb::handle key) {
    return steal_or_throw(PyObject_GetItem(obj.ptr(), key.ptr()));
}
inline nb::object get_item(nb::handle obj, const char *key) { return get_item(obj, nb::str(key)); }

/// obj[position] (negative positions too, as the object defines them).
inline nb::object item_at(nb::handle obj, Py_ssize_t position) {
    nb::object key = steal_or_throw(PyLong_FromSsize_t(position));
    return get_item(obj, key);
}

/// frame[key] = value.  The extra reference makes the frame look like a
/// caller's local variable: pandas 2.2 counts references to spot chained
/// assignment and would otherwise warn about a plain column assignment.
inline void set_column(nb::handle frame, nb::handle key, nb::handle value) {
    nb::object held = nb::borrow(frame);
    if (PyObject_SetItem(held.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
}
inline void set_column(nb::handle frame, const char *key, nb::handle value) {
    set_column(frame, nb::str(key), value);
}

inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

inline bool equals(nb::handle a, nb::handle b) {
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0) throw nb::python_error();
    return result == 1;
}

/// `value in container`.
inline bool contains(nb::handle container, nb::handle value) {
    int result = PySequence_Contains(container.ptr(), value.ptr());
    if (result < 0) throw nb::python_error();
    return result == 1;
}

/// a + b, a <op> b, a & b, a | b with the interpreter's semantics (text
/// concatenation, element-wise Series arithmetic and logic).
inline nb::object add(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Add(a.ptr(), b.ptr()));
}
inline nb::object compare(nb::handle a, nb::handle b, int op) {
    return steal_or_throw(PyObject_RichCompare(a.ptr(), b.ptr(), op));
}
inline nb::object both(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_And(a.ptr(), b.ptr()));
}
inline nb::object either(nb::handle a, nb::handle b) {
    return steal_or_throw(PyNumber_Or(a.ptr(), b.ptr()));
}

/// Raises `type` with a text or a message object.
[[noreturn]] inline void raise(PyObject *type, const std::string &message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}
[[noreturn]] inline void raise(PyObject *type, nb::handle message) {
    PyErr_SetObject(type, message.ptr());
    throw nb::python_error();
}

/// Whether `assert` statements run (false under `python -O`).
inline bool assertions_enabled() {
    nb::object optimize = nb::module_::import_("sys").attr("flags").attr("optimize");
    return nb::cast<long>(optimize) == 0;
}

}  // namespace kelvane::py
