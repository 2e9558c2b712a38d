// kelvane_data.ta.overlap: overlap studies (moving averages).
//
// ema() is an EMA seeded with the simple mean of its first `length` values.
// Its result equals, bit for bit, this pandas evaluation (which it also uses
// for inputs the native kernel does not take):
//     y = series.astype("float64"); seed = y.iloc[:n].mean()
//     y.iloc[:n - 1] = nan; y.iloc[n - 1] = seed
//     y.ewm(span=n, adjust=False).mean()
#include "common/conventions.h"
#include "common/module.h"
#include "common/series.h"
#include "kelvane/indicators.h"

namespace nb = nanobind;

namespace {

nb::object ema_pandas(nb::handle series, long length) {
    nb::object y = series.attr("astype")("float64");
    nb::object iloc = y.attr("iloc");
    nb::object head = iloc[nb::slice(nb::none(), nb::int_(length), nb::none())];
    nb::object seed = head.attr("mean")();
    iloc[nb::slice(nb::none(), nb::int_(length - 1), nb::none())] = nb::float_(std::nan(""));
    iloc[nb::int_(length - 1)] = seed;
    return y.attr("ewm")(nb::arg("span") = length, nb::arg("adjust") = false).attr("mean")();
}

nb::object ema(nb::handle series, nb::handle length_arg) {
    nb::object coerced = kelvane::coerce_int(length_arg, "length");
    if (!nb::isinstance(series, kelvane::series_type())) return nb::none();
    std::size_t rows = nb::len(series);
    long length = 10;
    if (!coerced.is_none() && coerced > nb::int_(0)) {
        if (coerced > nb::int_(rows)) return nb::none();
        length = nb::cast<long>(coerced);
    }
    if (rows < static_cast<std::size_t>(length)) return nb::none();

    if (!kelvane::bottleneck_loaded() && kelvane::is_plain_series(series)) {
        kelvane::Column x;
        if (x.load(series)) {
            double *out;
            nb::object values = kelvane::new_float_array(rows, &out);
            {
                nb::gil_scoped_release unlocked;
                // astype(float64) rounds int64 exactly as the cast here does.
                // The seed mean follows numpy's summation; with bottleneck
                // loaded pandas would sum differently, hence the check above.
                x.materialise(0);
                kelvane::ta::seeded_ema(x.data(), rows, static_cast<std::size_t>(length),
                                        kelvane::ewm_reweights_com1(), out);
            }
            return kelvane::make_series(values, series.attr("index"), series.attr("name"));
        }
    }
    return ema_pandas(series, length);
}

}  // namespace

KELVANE_MODULE(overlap, m) {
    m.attr("__doc__") = "Overlap studies: moving averages.";
    kelvane::init_series_access();

    m.def("ema", &ema, kelvane::arg("series"), kelvane::arg("length") = 10,
          nb::sig("def ema(series: pandas.Series, length: int = 10) -> Optional[pandas.Series]"),
          "Exponential Moving Average (EMA) over length rows, seeded with the simple mean: "
          "the first length-1 rows are missing, row length-1 holds the mean of the first "
          "length values, then ema = a*x + (1-a)*ema_prev with a = 2/(length+1). None when "
          "the series is not a pandas Series or has fewer than length rows.");
}
