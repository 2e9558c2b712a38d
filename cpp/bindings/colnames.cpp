// kelvane_data.from_xtdata.colnames: Bloomberg price mnemonics -> bar column names.
#include "common/module.h"

namespace nb = nanobind;

KELVANE_MODULE(colnames, m) {
    nb::dict flds;
    flds["PX_OPEN"] = "open";
    flds["PX_HIGH"] = "high";
    flds["PX_LOW"] = "low";
    flds["PX_LAST"] = "close";
    flds["PX_VOLUME"] = "volume";
    m.attr("FLDS") = flds;
}
