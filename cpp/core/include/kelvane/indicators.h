// Numeric kernels of the technical indicators (OBV, A/D, ADOSC, CMF, EMA).
//
// Every kernel reproduces, bit for bit, what the corresponding pandas
// expression computes on float64 data: the same operations in the same order,
// the same treatment of missing values (NaN).  No Python headers here; the
// bindings hand in raw float64 buffers and may run these without the GIL.
#pragma once

#include <cstddef>

namespace kelvane::ta {

/// Machine epsilon of float64, the stand-in for a zero high-low range.
inline constexpr double kRangeEpsilon = 2.220446049250313e-16;

/// out[i] = sign(x[i] - x[i-1]) as +1, -1, 0 (NaN when the change is NaN);
/// out[0] = initial.  n >= 1.
void signed_change(const double *x, std::size_t n, double initial, double *out);

/// high - low with every zero (either sign) replaced by kRangeEpsilon.
void non_zero_range(const double *high, const double *low, std::size_t n, double *out);

/// Close location value ((close - low) - (high - close)) / non_zero_range(high, low).
void close_location_value(const double *high, const double *low, const double *close, std::size_t n,
                          double *out);

/// In-place running sum with pandas' skipna semantics: NaN counts as 0 for the
/// total and stays NaN at its own row.  The first total is the first value
/// itself (not 0 + value), as numpy's cumulative add does.
void running_sum(double *values, std::size_t n);

/// Rolling sum over fixed windows of `window` rows ending at each row, with
/// pandas' algorithm (Kahan-compensated add and remove, resets, equal-value
/// runs).  Infinite inputs count as missing, as pandas' window functions
/// treat them; fewer than `min_periods` observations give NaN.
void rolling_sum(const double *values, std::size_t n, std::size_t window, std::size_t min_periods,
                 double *out);

/// Mean of the non-NaN values (NaN when there are none), summed in numpy's
/// pairwise order, as Series.mean() computes it without bottleneck.
double nan_mean(const double *values, std::size_t n);

/// Exponentially weighted mean over the whole series (pandas ewm(...).mean()
/// with the given centre of mass, min_periods and flags; infinite inputs count
/// as missing).  `reweight_com1` applies the newer pandas rule that, for
/// adjust=False and com == 1, re-derives the new weight as 1 - old weight.
void ewm_mean(const double *values, std::size_t n, double com, bool adjust, bool ignore_na,
              std::size_t min_periods, bool reweight_com1, double *out);

/// EMA seeded with a simple mean: rows 0..length-2 NaN, row length-1 the mean
/// of the first `length` values, then the recursive EMA with span `length`
/// (adjust=False).  Requires 1 <= length <= n.  `out` must not alias `values`.
void seeded_ema(const double *values, std::size_t n, std::size_t length, bool reweight_com1,
                double *out);

// ---- The four volume indicators over aligned float64 columns of n rows ----

/// OBV: running sum of signed_change(close, initial 1) * volume.
void on_balance_volume(const double *close, const double *volume, std::size_t n, double *out);

/// A/D line: running sum of close_location_value * volume.
void accumulation_distribution(const double *high, const double *low, const double *close,
                               const double *volume, std::size_t n, double *out);

/// ADOSC: seeded_ema(A/D, fast) - seeded_ema(A/D, slow); needs fast, slow <= n.
void accumulation_distribution_oscillator(const double *high, const double *low,
                                          const double *close, const double *volume, std::size_t n,
                                          std::size_t fast, std::size_t slow, bool reweight_com1,
                                          double *out);

/// CMF: rolling_sum(clv * volume, length) / rolling_sum(volume, length).
void chaikin_money_flow(const double *high, const double *low, const double *close,
                        const double *volume, std::size_t n, std::size_t length, double *out);

}  // namespace kelvane::ta
