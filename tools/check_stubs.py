"""Checks the type information of the installed kelvane_data package.

Every extension module needs a `.pyi` stub next to it (written at build time by
nanobind's stub generator) that parses as Python, and the package carries the
`py.typed` marker.  Run with the interpreter of the environment to check:
    .venv/bin/python tools/check_stubs.py
The package is located without importing it (importing would load nothing of
interest here and must not pick up the source tree).
"""

import ast
import importlib.util
import pathlib
import sys


def main():
    spec = importlib.util.find_spec("kelvane_data")
    if spec is None or not spec.submodule_search_locations:
        sys.exit("kelvane_data is not installed in this environment")
    root = pathlib.Path(next(iter(spec.submodule_search_locations)))
    problems = []
    if not (root / "py.typed").is_file():
        problems.append(f"{root / 'py.typed'}: missing")
    modules = sorted(p for p in root.rglob("*.so"))
    if not modules:
        problems.append(f"{root}: no extension modules installed")
    for module in modules:
        stub = module.parent / (module.name.split(".", 1)[0] + ".pyi")
        if not stub.is_file():
            problems.append(f"{stub}: missing (module {module.name})")
            continue
        text = stub.read_text()
        try:
            ast.parse(text, filename=str(stub))
        except SyntaxError as exc:
            problems.append(f"{stub}: does not parse: {exc}")
            continue
        if not text.strip():
            problems.append(f"{stub}: empty")
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"stubs: {len(modules)} modules typed under {root}")


if __name__ == "__main__":
    main()
