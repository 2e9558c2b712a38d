// Ports of the pandas/numpy loops behind the volume indicators.  The order of
// every floating-point operation matters (results are compared bit for bit),
// so the loops stay scalar and sequential; the build disables FMA contraction.
#include "kelvane/indicators.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace kelvane::ta {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// pandas' window functions see infinities as missing values.
inline double window_value(double v) { return std::isinf(v) ? kNaN : v; }

// numpy's pairwise summation (8 accumulators, blocks of 128, recursive split),
// over values whose NaNs count as 0.
double pairwise_sum(const double *a, std::size_t n) {
    auto at = [a](std::size_t i) { return a[i] == a[i] ? a[i] : 0.0; };
    if (n < 8) {
        double res = 0.0;
        for (std::size_t i = 0; i < n; ++i) res += at(i);
        return res;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = at(j);
        std::size_t i = 8;
        for (; i < n - (n % 8); i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += at(i + j);
        double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) res += at(i);
        return res;
    }
    std::size_t n2 = n / 2;
    n2 -= n2 % 8;
    return pairwise_sum(a, n2) + pairwise_sum(a + n2, n - n2);
}

// State of pandas' rolling sum (roll_sum / add_sum / remove_sum).
struct RollingSumState {
    double sum = 0.0;
    double compensation_add = 0.0;
    double compensation_remove = 0.0;
    double prev_value = 0.0;
    std::int64_t nobs = 0;
    std::int64_t same_value_run = 0;

    void add(double val) {
        if (val != val) return;
        ++nobs;
        double y = val - compensation_add;
        double t = sum + y;
        compensation_add = t - sum - y;
        sum = t;
        same_value_run = (val == prev_value) ? same_value_run + 1 : 1;
        prev_value = val;
    }

    void remove(double val) {
        if (val != val) return;
        --nobs;
        double y = -val - compensation_remove;
        double t = sum + y;
        compensation_remove = t - sum - y;
        sum = t;
    }

    double result(std::int64_t min_periods) const {
        if (nobs == 0 && min_periods == 0) return 0.0;
        if (nobs >= min_periods) {
            // A run of equal values spanning the window gives value * count,
            // free of the rounding residue of the compensated sum.
            if (same_value_run >= nobs) return prev_value * static_cast<double>(nobs);
            return sum;
        }
        return kNaN;
    }
};

}  // namespace

void signed_change(const double *x, std::size_t n, double initial, double *out) {
    if (n == 0) return;
    out[0] = initial;
    for (std::size_t i = 1; i < n; ++i) {
        double d = x[i] - x[i - 1];
        // numpy's sign: +1, -1, 0, and the NaN itself for a NaN change.
        out[i] = d > 0 ? 1.0 : (d < 0 ? -1.0 : (d == 0 ? 0.0 : d));
    }
}

void non_zero_range(const double *high, const double *low, std::size_t n, double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double range = high[i] - low[i];
        out[i] = range == 0 ? kRangeEpsilon : range;
    }
}

void close_location_value(const double *high, const double *low, const double *close, std::size_t n,
                          double *out) {
    for (std::size_t i = 0; i < n; ++i) {
        double range = high[i] - low[i];
        if (range == 0) range = kRangeEpsilon;
        out[i] = ((close[i] - low[i]) - (high[i] - close[i])) / range;
    }
}

void running_sum(double *values, std::size_t n) {
    if (n == 0) return;
    // numpy's cumulative add over the NaN-as-zero copy, then NaN put back.
    double total = values[0] == values[0] ? values[0] : 0.0;
    for (std::size_t i = 1; i < n; ++i) {
        double v = values[i];
        bool missing = v != v;
        total += missing ? 0.0 : v;
        values[i] = missing ? kNaN : total;
    }
    if (values[0] != values[0]) values[0] = kNaN;
}

void rolling_sum(const double *values, std::size_t n, std::size_t window, std::size_t min_periods,
                 double *out) {
    if (window == 0) window = 1;  // callers use window >= 1
    RollingSumState st;
    std::size_t prev_start = 0, prev_end = 0;
    const auto minp = static_cast<std::int64_t>(min_periods);
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = i + 1;
        std::size_t start = end > window ? end - window : 0;
        if (i == 0 || start >= prev_end) {
            st = RollingSumState{};
            st.prev_value = window_value(values[start]);
            for (std::size_t j = start; j < end; ++j) st.add(window_value(values[j]));
        } else {
            for (std::size_t j = prev_start; j < start; ++j) st.remove(window_value(values[j]));
            for (std::size_t j = prev_end; j < end; ++j) st.add(window_value(values[j]));
        }
        out[i] = st.result(minp);
        prev_start = start;
        prev_end = end;
    }
}

double nan_mean(const double *values, std::size_t n) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < n; ++i) count += values[i] == values[i];
    if (count == 0) return kNaN;
    // numpy's add.reduce starts from its identity 0.0.
    double total = 0.0 + pairwise_sum(values, n);
    return total / static_cast<double>(count);
}

void ewm_mean(const double *values, std::size_t n, double com, bool adjust, bool ignore_na,
              std::size_t min_periods, bool reweight_com1, double *out) {
    if (n == 0) return;
    const double alpha = 1. / (1. + com);
    const double old_wt_factor = 1. - alpha;
    double new_wt = adjust ? 1. : alpha;
    const bool reweight = reweight_com1 && !adjust && com == 1;

    double weighted = window_value(values[0]);
    std::size_t nobs = weighted == weighted ? 1 : 0;
    out[0] = nobs >= min_periods ? weighted : kNaN;
    double old_wt = 1.;
    for (std::size_t i = 1; i < n; ++i) {
        double cur = window_value(values[i]);
        bool is_observation = cur == cur;
        nobs += is_observation;
        if (weighted == weighted) {
            if (is_observation || !ignore_na) {
                old_wt *= old_wt_factor;
                if (is_observation) {
                    // Equal values leave the average untouched (no rounding drift).
                    if (weighted != cur) {
                        if (reweight) new_wt = 1. - old_wt;
                        weighted = old_wt * weighted + new_wt * cur;
                        weighted /= (old_wt + new_wt);
                    }
                    if (adjust)
                        old_wt += new_wt;
                    else
                        old_wt = 1.;
                }
            }
        } else if (is_observation) {
            weighted = cur;
        }
        out[i] = nobs >= min_periods ? weighted : kNaN;
    }
}

void seeded_ema(const double *values, std::size_t n, std::size_t length, bool reweight_com1,
                double *out) {
    if (length == 0 || length > n) return;
    for (std::size_t i = 0; i + 1 < length; ++i) out[i] = kNaN;
    out[length - 1] = nan_mean(values, length);
    for (std::size_t i = length; i < n; ++i) out[i] = values[i];
    // span -> centre of mass exactly as pandas derives it: (span - 1) / 2.
    double com = (static_cast<double>(length) - 1) / 2;
    // Row by row, each output depends only on inputs up to that row: in place is safe.
    ewm_mean(out, n, com, /*adjust=*/false, /*ignore_na=*/false, /*min_periods=*/1, reweight_com1,
             out);
}

// The fused kernels below make one pass over the inputs and write only the
// output: no temporaries the size of the input (allocating and faulting them
// in costs as much as the arithmetic).  Each value is computed by exactly the
// operations of the separate steps, so the results are the same bits.

namespace {

// Sign of the change, as signed_change computes it.
// Written without branches: price changes are up or down at random, and
// mispredicted branches would dominate the loop.
inline double sign_of_change(double current, double previous) {
    double d = current - previous;
    double sign = static_cast<double>(d > 0) - static_cast<double>(d < 0);
    return d == d ? sign : d;
}

inline double clv_at(const double *high, const double *low, const double *close, std::size_t i) {
    double range = high[i] - low[i];
    if (range == 0) range = kRangeEpsilon;
    return ((close[i] - low[i]) - (high[i] - close[i])) / range;
}

// running_sum, one value at a time (the first value starts the total).
struct RunningTotal {
    double total = 0.0;
    bool started = false;
    double push(double v) {
        bool missing = v != v;
        if (!started) {
            total = missing ? 0.0 : v;
            started = true;
        } else {
            total += missing ? 0.0 : v;
        }
        return missing ? kNaN : total;
    }
};

// ewm_mean with adjust=False, ignore_na=False, min_periods=1, fed one value
// at a time (window_value already applied by the caller).
struct EwmState {
    double old_wt_factor, new_wt;
    bool reweight;
    double weighted = 0.0, old_wt = 1.0;
    bool started = false;
    std::size_t nobs = 0;

    EwmState(double com, bool reweight_com1)
        : old_wt_factor(1. - 1. / (1. + com)),
          new_wt(1. / (1. + com)),
          reweight(reweight_com1 && com == 1) {}

    double push(double cur) {
        bool is_observation = cur == cur;
        if (!started) {
            started = true;
            weighted = cur;
            nobs = is_observation;
            return nobs >= 1 ? weighted : kNaN;
        }
        nobs += is_observation;
        if (weighted == weighted) {
            old_wt *= old_wt_factor;
            if (is_observation) {
                if (weighted != cur) {
                    if (reweight) new_wt = 1. - old_wt;
                    weighted = old_wt * weighted + new_wt * cur;
                    weighted /= (old_wt + new_wt);
                }
                old_wt = 1.;
            }
        } else if (is_observation) {
            weighted = cur;
        }
        return nobs >= 1 ? weighted : kNaN;
    }
};

// The input of seeded_ema at row i, given that row's value and the seed.
inline double seeded_input(std::size_t i, std::size_t length, double seed, double value) {
    if (i + 1 < length) return kNaN;
    return window_value(i + 1 == length ? seed : value);
}

}  // namespace

void on_balance_volume(const double *close, const double *volume, std::size_t n, double *out) {
    RunningTotal obv;
    for (std::size_t i = 0; i < n; ++i) {
        double sign = i == 0 ? 1.0 : sign_of_change(close[i], close[i - 1]);
        out[i] = obv.push(sign * volume[i]);
    }
}

void accumulation_distribution(const double *high, const double *low, const double *close,
                               const double *volume, std::size_t n, double *out) {
    RunningTotal ad;
    for (std::size_t i = 0; i < n; ++i) out[i] = ad.push(clv_at(high, low, close, i) * volume[i]);
}

void accumulation_distribution_oscillator(const double *high, const double *low,
                                          const double *close, const double *volume, std::size_t n,
                                          std::size_t fast, std::size_t slow, bool reweight_com1,
                                          double *out) {
    if (fast == 0 || slow == 0 || fast > n || slow > n) return;
    // The seeds need the first max(fast, slow) values of the A/D line.
    std::vector<double> head(fast > slow ? fast : slow);
    accumulation_distribution(high, low, close, volume, head.size(), head.data());
    const double fast_seed = nan_mean(head.data(), fast);
    const double slow_seed = nan_mean(head.data(), slow);
    // Two independent recurrences in one loop: their latencies overlap.
    EwmState fast_ema((static_cast<double>(fast) - 1) / 2, reweight_com1);
    EwmState slow_ema((static_cast<double>(slow) - 1) / 2, reweight_com1);
    RunningTotal ad;
    for (std::size_t i = 0; i < n; ++i) {
        double line = ad.push(clv_at(high, low, close, i) * volume[i]);
        double f = fast_ema.push(seeded_input(i, fast, fast_seed, line));
        double s = slow_ema.push(seeded_input(i, slow, slow_seed, line));
        out[i] = f - s;
    }
}

void chaikin_money_flow(const double *high, const double *low, const double *close,
                        const double *volume, std::size_t n, std::size_t length, double *out) {
    if (length == 0) length = 1;
    // Money flow of a row, recomputed when it leaves the window (same bits).
    auto flow = [&](std::size_t j) {
        return window_value(clv_at(high, low, close, j) * volume[j]);
    };
    const auto minp = static_cast<std::int64_t>(length);
    RollingSumState flow_sum, volume_sum;
    std::size_t prev_start = 0, prev_end = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::size_t end = i + 1;
        std::size_t start = end > length ? end - length : 0;
        if (i == 0 || start >= prev_end) {
            flow_sum = RollingSumState{};
            volume_sum = RollingSumState{};
            flow_sum.prev_value = flow(start);
            volume_sum.prev_value = window_value(volume[start]);
            for (std::size_t j = start; j < end; ++j) {
                flow_sum.add(flow(j));
                volume_sum.add(window_value(volume[j]));
            }
        } else {
            for (std::size_t j = prev_start; j < start; ++j) {
                flow_sum.remove(flow(j));
                volume_sum.remove(window_value(volume[j]));
            }
            for (std::size_t j = prev_end; j < end; ++j) {
                flow_sum.add(flow(j));
                volume_sum.add(window_value(volume[j]));
            }
        }
        out[i] = flow_sum.result(minp) / volume_sum.result(minp);
        prev_start = start;
        prev_end = end;
    }
}

}  // namespace kelvane::ta
