#include "module.h"

#include <string>

namespace kelvane {

namespace nb = nanobind;

// nanobind functions refuse to pickle; reducing them to their qualified name
// makes pickle store them by reference (module + qualified name), as it does
// for the interpreter's own functions, so they can be sent to worker processes.
static nb::object reduce_by_qualname(nb::handle fn) { return fn.attr("__qualname__"); }

void pickle_by_reference(nb::handle obj) {
    nb::handle type = (PyObject *)Py_TYPE(obj.ptr());
    nb::module_ copyreg = nb::module_::import_("copyreg");
    nb::dict table = nb::cast<nb::dict>(copyreg.attr("dispatch_table"));
    if (table.contains(type)) return;
    copyreg.attr("pickle")(type,
                           nb::cpp_function(&reduce_by_qualname, nb::name("_reduce_by_qualname")));
}

void init_shared(nb::module_) {
    // The type of every module-level nanobind function.
    nb::object probe = nb::cpp_function([]() {}, nb::name("probe"));
    pickle_by_reference(probe);
}

int guard_single_init(PyObject *&first, PyObject *m, bool *skip) {
    *skip = false;
    if (!first) return 0;
    if (first == m) {
        *skip = true;
        return 0;
    }
    PyObject *name = PyModule_GetNameObject(m);
    std::string text = "module already initialised in this process";
    if (name) {
        const char *utf8 = PyUnicode_AsUTF8AndSize(name, nullptr);
        if (utf8)
            text = std::string("module '") + utf8 +
                   "' is already initialised in this process; it cannot be initialised again";
        Py_DECREF(name);
    }
    PyErr_Clear();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return -1;
}

}  // namespace kelvane
