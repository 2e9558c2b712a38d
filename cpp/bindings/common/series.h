// Fast access to pandas Series for native kernels: exact-type checks, reading
// the float64/int64 values through the buffer protocol (no numpy C API, so it
// works with the stable ABI), allocating float64 result arrays and wrapping
// them in a new Series.  Everything that is not a plain numeric Series is
// reported as "not eligible" so that callers take the pandas route instead.
//
// init_series_access() runs once in each module body (GIL held); afterwards
// the cached handles are read-only.  Column reading and Series building need
// the GIL; Column::materialise() does not.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>
#include <vector>

namespace kelvane {

namespace nb = nanobind;

/// Imports pandas and numpy and caches the handles used below.  Call from the
/// module body.
void init_series_access();

/// True when the installed pandas re-derives the new weight of
/// ewm(adjust=False) with com == 1 as 1 - old weight (probed at load).
bool ewm_reweights_com1();

/// True when bottleneck is loaded: pandas then computes Series.mean() with it
/// (a different summation order), so native means are not used.
bool bottleneck_loaded();

/// pandas.Series (the class itself).
nb::handle series_type();

/// True when `obj` is exactly a pandas Series (not a subclass).
bool is_plain_series(nb::handle obj);

/// True when pandas arithmetic would combine two Series with these indexes
/// without aligning them (the same object, or Index.equals).
bool same_index(nb::handle a, nb::handle b);

/// True for a Series name that arithmetic passes through predictably: None or
/// an exact str.
bool plain_name(nb::handle name);

/// The name pandas gives the result of a binary operation of two Series with
/// plain names: the name when both are equal, else None.
nb::object common_name(nb::handle a, nb::handle b);

/// One numeric column read from a Series' values without copying when they
/// are contiguous float64; int64 or strided data is converted by materialise().
class [[gnu::visibility("hidden")]] Column {
  public:
    Column() = default;
    Column(const Column &) = delete;
    Column &operator=(const Column &) = delete;
    ~Column();

    /// Reads the values of a plain Series; false when they are not a numpy
    /// float64 or int64 array.  GIL held.
    bool load(nb::handle series);

    /// Makes data() valid as float64.  With `int_limit` > 0, int64 values whose
    /// magnitude exceeds it are refused (returns false): beyond that, integer
    /// arithmetic in pandas and float arithmetic here could round differently.
    /// Does not touch Python objects; may run without the GIL.
    bool materialise(double int_limit);

    /// True for int64 values (float64 otherwise).
    bool is_int() const { return is_int_; }
    const double *data() const { return data_; }
    std::size_t size() const { return size_; }

  private:
    nb::object values_;
    Py_buffer view_{};
    bool has_view_ = false;
    bool is_int_ = false;
    Py_ssize_t stride_ = 0;
    std::size_t size_ = 0;
    const double *data_ = nullptr;
    std::vector<double> copy_;
};

/// Integer inputs up to this magnitude keep every intermediate of the
/// indicators' arithmetic exact in float64 (sums and differences of a few
/// such values stay below 2**53).
inline constexpr double kExactIntLimit = 1125899906842624.0;  // 2**50

/// A new float64 numpy array of n elements; *data receives its buffer.
nb::object new_float_array(std::size_t n, double **data);

/// A new Series holding `values` (a numpy array made by new_float_array) on
/// `index`, named `name`, exactly as pd.Series(values, index=index, name=name,
/// copy=False) would build it.
nb::object make_series(nb::object values, nb::handle index, nb::handle name);

}  // namespace kelvane
