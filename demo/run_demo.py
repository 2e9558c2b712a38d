"""The kelvane_data demo: runs each step on sample data it generates.

Charts go to the folder printed at the start (demo_output/ by default, or the
folder given as the first argument).  Each step lives in its own module in this
folder and exposes run(ctx).
"""

import importlib
import os
import sys
import time
from dataclasses import dataclass, field

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)

# Steps in the order they run; each is a module of this folder with run(ctx).
STEPS = [
    "step_localcsv",
    "step_objstore",
    "step_querykit",
    "step_volume",
    "step_snapvault",
    "step_eventbars",
]


@dataclass
class DemoContext:
    output_dir: str
    work_dir: str
    state: dict = field(default_factory=dict)  # what one step leaves for the next

    def chart_path(self, name):
        return os.path.join(self.output_dir, name)


def banner(text):
    print()
    print("=" * 78)
    print(text)
    print("=" * 78)


def main():
    default_output = os.path.join(ROOT, "demo_output")
    output_dir = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else default_output)
    work_dir = os.path.join(output_dir, "work")
    os.makedirs(work_dir, exist_ok=True)
    print(f"Charts and sample data are written to {output_dir}")
    ctx = DemoContext(output_dir=output_dir, work_dir=work_dir)
    try:
        for name in STEPS:
            step = importlib.import_module(name)
            banner(step.__doc__.strip().splitlines()[0])
            started = time.perf_counter()
            step.run(ctx)
            print(f"[{name} done in {time.perf_counter() - started:.2f}s]")
    finally:
        for close in reversed(ctx.state.get("cleanups", [])):
            close()
    print(f"\nDemo finished. Charts are in {output_dir}")


if __name__ == "__main__":
    main()
