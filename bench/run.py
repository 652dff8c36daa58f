"""Runs the benchmarks and prints medians and ratios measured in this run.

    bench/run.py                 every bench/bench_*.py
    bench/run.py coordinates     only bench/bench_coordinates.py
    bench/run.py --repeats 11    more repeats per case (default 7)
    bench/run.py --quick         smaller sizes where a benchmark offers them
"""

from __future__ import annotations

import argparse
import gc
import importlib
import inspect
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from common import format_table, measure  # noqa: E402


def available() -> list[str]:
    return sorted(p.stem.removeprefix("bench_") for p in HERE.glob("bench_*.py"))


def main(argv: list[str] | None = None) -> int:
    names = available()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", metavar="name", help=f"benchmarks to run: {', '.join(names)}")
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per case; the median is shown")
    parser.add_argument("--quick", action="store_true", help="smaller sizes where a benchmark offers them")
    args = parser.parse_args(argv)
    unknown = [n for n in args.names if n not in names]
    if unknown:
        parser.error(f"unknown benchmark(s): {', '.join(unknown)}; available: {', '.join(names)}")

    import _vorka

    print(f"vorka {_vorka.version()} on CPython {platform.python_version()}, median of {args.repeats} runs")
    for name in args.names or names:
        module = importlib.import_module(f"bench_{name}")
        accepts_quick = "quick" in inspect.signature(module.rows).parameters
        rows = module.rows(quick=True) if args.quick and accepts_quick else module.rows()
        results = measure(rows, repeats=args.repeats)
        print(f"\n[{name}]", flush=True)
        print(format_table(results), flush=True)
        # The rows hold the large structures of their module: free them
        # before the next module builds its own.
        del rows, results
        gc.collect()
    return 0


if __name__ == "__main__":
    sys.exit(main())
