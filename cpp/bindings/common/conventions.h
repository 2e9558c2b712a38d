// Call-boundary conventions shared by every module: argument type checks,
// the `int` coercion rule, return checks, list display, optional-library
// warnings and small helpers for reaching Python objects.
//
// All functions here must be called with the GIL held.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace kelvane {

namespace nb = nanobind;

/// An argument descriptor that lets None through to our own checks
/// (nanobind would otherwise refuse None with its generic overload error).
inline auto arg(const char *name) { return nb::arg(name).none(); }

/// The type name used in messages: `tp_name` of the object's type
/// ("str", "NoneType", "numpy.float64", or a class's own name).
std::string value_type_name(nb::handle obj);

/// Raises TypeError "Argument '<arg>' has incorrect type (expected <expected>,
/// got <type of value>)".
[[noreturn]] void raise_arg_type(const char *arg, const char *expected, nb::handle value);

/// Exact-type check: the built-in type itself, never a subclass.  None passes
/// only with `allow_none` (an `Optional[...]` annotation or a None default).
void require_exact(nb::handle value, nb::handle type, const char *arg, const char *expected,
                   bool allow_none = false);
void require_str(nb::handle value, const char *arg, bool allow_none = false);
void require_list(nb::handle value, const char *arg, bool allow_none = false);
void require_dict(nb::handle value, const char *arg, bool allow_none = false);

/// The `int` annotation rule: None stays None, an int stays as it is, any
/// other number is truncated toward zero by int(); anything else is refused
/// with the argument type error naming `arg` and "int".
nb::object coerce_int(nb::handle value, const char *arg);

/// Return checks for functions annotated `-> str`, `-> dict`,
/// `-> Optional[str]`: TypeError "Expected <name>, got <type>".
nb::object check_return_str(nb::object result, bool allow_none = false);
nb::object check_return_dict(nb::object result);

/// A list of texts written as the interpreter displays it: ['a', 'b'].
std::string list_display(nb::handle list);

/// Reads SHOW_WARNINGS from the environment (unset counts as "0") and binds
/// the module constant `SHOW_WARNINGS`: True exactly when it holds "1".
/// Returns that value.
bool bind_show_warnings(nb::module_ m);

/// Issues a warning through the interpreter's warnings facility (UserWarning).
void warn(const std::string &message);

/// Imports a module by name (a sys.modules lookup after the first import).
inline nb::module_ import(const char *name) { return nb::module_::import_(name); }

/// Attribute `name` of the module's globals as it is now (so that rebinding a
/// module global is seen by the functions that use it).
nb::object module_global(nb::handle module, const char *name);

/// Module global `name` as it is now; when the module never bound it (an
/// optional library that failed to load), raises the interpreter's NameError
/// "name '<name>' is not defined", as a function body reading it would.
nb::object require_global(nb::handle module, const char *name);

/// Text of a Python `str` (UTF-8).
std::string to_string(nb::handle str);

}  // namespace kelvane
