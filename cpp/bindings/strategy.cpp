// kelvane_data.ta.strategy: the Strategy descriptor and its two presets.
//
// Strategy is a genuine dataclass: the class is created here with the
// interpreter's type() and decorated with dataclasses.dataclass, so callers
// get the generated __init__, __eq__ and __repr__ (and no __hash__).
#include "common/module.h"

namespace nb = nanobind;

static const char *const kStrategyDoc =
    R"(Declarative batch of indicator calls.

Each entry in *ta* is a dict with at least a ``"kind"`` key naming the
indicator, and any extra kwargs forwarded to that indicator method::

    Strategy(
        name="My Strategy",
        ta=[
            {"kind": "sma", "length": 20},
            {"kind": "rsi", "length": 14},
            {"kind": "macd"},
            {"kind": "bbands", "length": 20, "std": 2.0},
        ],
    )
)";

static nb::dict entry(const char *kind) {
    nb::dict d;
    d["kind"] = kind;
    return d;
}

static nb::dict entry(const char *kind, int length) {
    nb::dict d = entry(kind);
    d["length"] = length;
    return d;
}

KELVANE_MODULE(strategy, m) {
    m.attr("__doc__") = "Strategy system for running multiple indicators in batch.";

    nb::module_ dataclasses = nb::module_::import_("dataclasses");
    nb::module_ typing = nb::module_::import_("typing");
    m.attr("dataclass") = dataclasses.attr("dataclass");
    m.attr("field") = dataclasses.attr("field");
    m.attr("List") = typing.attr("List");
    m.attr("Optional") = typing.attr("Optional");
    m.attr("pd") = nb::module_::import_("pandas");

    // Annotations are stored as texts, as `from __future__ import annotations` does.
    nb::dict annotations;
    annotations["name"] = "str";
    annotations["ta"] = "Optional[List[dict]]";
    annotations["description"] = "str";

    nb::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "Strategy";
    ns["__doc__"] = kStrategyDoc;
    ns["__annotations__"] = annotations;
    ns["name"] = "Custom";
    ns["ta"] = nb::none();
    ns["description"] = "";

    nb::object type = nb::module_::import_("builtins").attr("type");
    nb::object cls = type("Strategy", nb::make_tuple(), ns);
    nb::object strategy = dataclasses.attr("dataclass")(cls);
    m.attr("Strategy") = strategy;

    m.attr("AllStrategy") = strategy("All", nb::none(), "Runs every registered indicator.");

    nb::list common;
    for (int length : {10, 20, 50, 200}) common.append(entry("sma", length));
    for (int length : {12, 26}) common.append(entry("ema", length));
    for (const char *kind : {"rsi", "macd", "bbands", "atr", "obv", "stoch", "adx"})
        common.append(entry(kind));
    m.attr("CommonStrategy") =
        strategy("Common", common, "Commonly used indicators for a quick overview.");
}
