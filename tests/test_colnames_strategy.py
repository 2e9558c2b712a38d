"""The field-mnemonic map and the Strategy descriptor with its presets."""

import dataclasses
import pickle

import pytest

from kelvane_data.from_xtdata import colnames
from kelvane_data.ta import strategy


def test_flds_map_order_and_values():
    assert list(colnames.FLDS.items()) == [
        ("PX_OPEN", "open"),
        ("PX_HIGH", "high"),
        ("PX_LOW", "low"),
        ("PX_LAST", "close"),
        ("PX_VOLUME", "volume"),
    ]
    assert type(colnames.FLDS) is dict
    with pytest.raises(KeyError):
        colnames.FLDS["NUM_TRDS"]
    assert sorted(n for n in vars(colnames) if not n.startswith("__")) == ["FLDS"]


def test_strategy_is_a_dataclass_with_text_annotations():
    S = strategy.Strategy
    assert dataclasses.is_dataclass(S)
    assert S.__module__ == "kelvane_data.ta.strategy" and S.__qualname__ == "Strategy"
    assert S.__annotations__ == {"name": "str", "ta": "Optional[List[dict]]", "description": "str"}
    assert [f.name for f in dataclasses.fields(S)] == ["name", "ta", "description"]
    assert S() == S(name="Custom", ta=None, description="")
    assert repr(S()) == "Strategy(name='Custom', ta=None, description='')"
    s = S("X", [{"kind": "obv"}])
    assert (s.name, s.ta, s.description) == ("X", [{"kind": "obv"}], "")
    with pytest.raises(TypeError):
        hash(S())
    assert S("a", [{"kind": "sma"}, {"kind": "obv"}]) != S("a", [{"kind": "obv"}, {"kind": "sma"}])
    assert pickle.loads(pickle.dumps(s)) == s


def test_strategy_docstrings():
    assert strategy.__doc__ == "Strategy system for running multiple indicators in batch."
    doc = strategy.Strategy.__doc__
    assert doc.startswith("Declarative batch of indicator calls.\n\nEach entry in *ta* is a dict")
    assert '``"kind"``' in doc
    assert "and any extra kwargs forwarded to that indicator method::" in doc
    assert 'name="My Strategy"' in doc and '{"kind": "bbands", "length": 20, "std": 2.0}' in doc


def test_presets():
    expected = strategy.Strategy("All", None, "Runs every registered indicator.")
    assert strategy.AllStrategy == expected
    common = strategy.CommonStrategy
    assert common.name == "Common"
    assert common.description == "Commonly used indicators for a quick overview."
    assert common.ta == [
        {"kind": "sma", "length": 10},
        {"kind": "sma", "length": 20},
        {"kind": "sma", "length": 50},
        {"kind": "sma", "length": 200},
        {"kind": "ema", "length": 12},
        {"kind": "ema", "length": 26},
        {"kind": "rsi"},
        {"kind": "macd"},
        {"kind": "bbands"},
        {"kind": "atr"},
        {"kind": "obv"},
        {"kind": "stoch"},
        {"kind": "adx"},
    ]
    assert all(type(e.get("length", 0)) is int for e in common.ta)
    assert len({id(e) for e in common.ta}) == 13
    for name in ("dataclass", "field", "List", "Optional", "pd"):
        assert hasattr(strategy, name)
