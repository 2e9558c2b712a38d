// Module definition shared by every extension module of the package.
//
// nanobind's stock NB_MODULE turns any exception raised while the module body
// runs into ImportError, and lets a second module object be initialised after
// `del sys.modules[name]`.  Our modules are initialised once per process:
// re-executing the body on a new module object raises RuntimeError, while a
// reload of the same module object is a no-op.  This macro does what
// NB_MODULE does (nanobind is pinned exactly because it uses `detail`), with
// that guard added and errors of the body passed through unchanged.
#pragma once

#include <nanobind/nanobind.h>

namespace kelvane {

/// Work shared by all modules, run before each module body: registers the
/// pickle reducers for nanobind functions (once per process).
void init_shared(nanobind::module_ m);

/// Makes objects of the type of `obj` (a nanobind function or method) pickle
/// by reference: module and qualified name, like the interpreter's functions.
void pickle_by_reference(nanobind::handle obj);

/// Refuses a second initialisation; returns 0 when `m` may run its body
/// (first time) or is the already initialised module (body skipped: *skip).
int guard_single_init(PyObject *&first, PyObject *m, bool *skip);

}  // namespace kelvane

#define KELVANE_MODULE(name, variable)                                                    \
    static void kelvane_##name##_body(nanobind::module_);                                 \
    static PyObject *kelvane_##name##_first = nullptr;                                    \
    static int kelvane_##name##_exec(PyObject *m) {                                       \
        bool skip = false;                                                                \
        if (kelvane::guard_single_init(kelvane_##name##_first, m, &skip) != 0) return -1; \
        if (skip) return 0;                                                               \
        nanobind::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);          \
        if (!nanobind::detail::internals) return -1;                                      \
        try {                                                                             \
            auto mod = nanobind::borrow<nanobind::module_>(m);                            \
            kelvane::init_shared(mod);                                                    \
            kelvane_##name##_body(mod);                                                   \
        } catch (nanobind::python_error & e) {                                            \
            e.restore();                                                                  \
            return -1;                                                                    \
        } catch (const std::exception &e) {                                               \
            PyErr_SetString(PyExc_RuntimeError, e.what());                                \
            return -1;                                                                    \
        }                                                                                 \
        /* Keep a strong reference so the address can never be reused. */                 \
        Py_INCREF(m);                                                                     \
        kelvane_##name##_first = m;                                                       \
        return 0;                                                                         \
    }                                                                                     \
    static PyObject *kelvane_##name##_def = nullptr;                                      \
    extern "C" [[maybe_unused]] NB_EXPORT PyObject *PyInit_##name(void);                  \
    extern "C" PyObject *PyInit_##name(void) {                                            \
        nanobind::detail::init_singletons();                                              \
        if (!nanobind::detail::nb_backend_init(#name)) return nullptr;                    \
        if (!kelvane_##name##_def)                                                        \
            kelvane_##name##_def = NB_CALL(module_new)(                                   \
                #name, nullptr, (void *)kelvane_##name##_exec, NB_ABI_MINOR_TAG);         \
        return kelvane_##name##_def;                                                      \
    }                                                                                     \
    void kelvane_##name##_body(nanobind::module_ variable)
