"""Checks the type information of the installed kelvane_data package.

Every extension module needs a `.pyi` stub next to it (written at build time by
nanobind's stub generator) that parses as Python, and the package carries the
`py.typed` marker.  Run with the interpreter of the environment to check:
    .venv/bin/python tools/check_stubs.py
The package is located without importing it (importing would load nothing of
interest here and must not pick up the source tree).
"""

import ast
import builtins
import importlib.util
import pathlib
import sys


def undefined_annotation_names(tree):
    """Names used in annotations that the stub neither imports nor defines."""
    defined = set(dir(builtins))
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            defined.update(a.asname or a.name.split(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            defined.update(a.asname or a.name for a in node.names)
        elif isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            defined.add(node.name)
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
            defined.add(node.target.id)
        elif isinstance(node, ast.Assign):
            defined.update(t.id for t in node.targets if isinstance(t, ast.Name))
    annotations = []
    for node in ast.walk(tree):
        if isinstance(node, ast.FunctionDef):
            arguments = node.args.posonlyargs + node.args.args + node.args.kwonlyargs
            arguments += [a for a in (node.args.vararg, node.args.kwarg) if a]
            annotations += [a.annotation for a in arguments if a.annotation]
            if node.returns:
                annotations.append(node.returns)
        elif isinstance(node, ast.AnnAssign):
            annotations.append(node.annotation)
    used = set()
    for annotation in annotations:
        if isinstance(annotation, ast.Constant) and isinstance(annotation.value, str):
            annotation = ast.parse(annotation.value, mode="eval")
        used.update(n.id for n in ast.walk(annotation) if isinstance(n, ast.Name))
    return sorted(used - defined)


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
            continue
        missing = undefined_annotation_names(ast.parse(text))
        if missing:
            problems.append(f"{stub}: annotations use undefined names {missing}")
    for line in problems:
        print(line, file=sys.stderr)
    if problems:
        sys.exit(1)
    print(f"stubs: {len(modules)} modules typed under {root}")


if __name__ == "__main__":
    main()
