"""Load-time conventions shared by every extension module of the package."""

import importlib
import pickle

import pytest

MODULES = [
    "kelvane_data.from_xtdata.colnames",
    "kelvane_data.ta.strategy",
    "kelvane_data.ta.utils",
    "kelvane_data.ta.overlap",
    "kelvane_data.ta.volume",
    "kelvane_data.from_localcsv.api",
    "kelvane_data.from_s3.objstore",
    "kelvane_data.from_bqia.querykit",
    "kelvane_data.from_bqia.eventbars",
    "kelvane_data.from_s3.snapvault",
]


@pytest.mark.parametrize("name", MODULES)
def test_second_initialisation_is_refused(run_py, name):
    result = run_py(
        f"""
        import importlib, sys
        mod = importlib.import_module({name!r})
        assert importlib.reload(mod) is mod          # same module object: no-op
        del sys.modules[{name!r}]
        try:
            importlib.import_module({name!r})
        except RuntimeError as exc:
            print("refused:", exc)
        else:
            print("accepted")
        """
    )
    assert result.returncode == 0, result.stderr
    assert "refused:" in result.stdout and name in result.stdout


@pytest.mark.parametrize("name", MODULES)
def test_public_functions_pickle_by_reference(name):
    mod = importlib.import_module(name)
    for attr in dir(mod):
        obj = getattr(mod, attr)
        if attr.startswith("__") or not callable(obj):
            continue
        if getattr(obj, "__module__", None) != name:
            continue
        assert pickle.loads(pickle.dumps(obj)) is obj, attr


@pytest.mark.parametrize("name", MODULES)
def test_classes_methods_and_constants_pickle(name):
    # Worker processes (multiprocessing, dask) receive classes and methods by
    # reference, and module constants of the package's own classes by value.
    mod = importlib.import_module(name)
    for attr in dir(mod):
        obj = getattr(mod, attr)
        if isinstance(obj, type) and obj.__module__ == name:
            assert pickle.loads(pickle.dumps(obj)) is obj, attr
            for method_name, raw in vars(obj).items():
                if method_name.startswith("__") and method_name != "__init__":
                    continue
                method = getattr(obj, method_name)
                if callable(raw) or isinstance(raw, (staticmethod, classmethod)):
                    restored = pickle.loads(pickle.dumps(method))
                    assert restored == method, f"{attr}.{method_name}"
        elif type(obj).__module__ == name and not attr.startswith("__"):
            assert pickle.loads(pickle.dumps(obj)) == obj, attr  # an instance, e.g. a preset


def test_package_inits_import_nothing(run_py):
    result = run_py(
        """
        import sys
        import kelvane_data.from_localcsv, kelvane_data.from_s3, kelvane_data.from_bqia
        import kelvane_data.ta, kelvane_data.from_xtdata
        print(sorted(m for m in sys.modules if m.startswith("kelvane_data.") and m.count(".") > 1))
        print("pandas" in sys.modules)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split() == ["[]", "False"]
