"""Runs the benchmarks and prints medians and ratios measured in this run.

bench/run.py                 every bench/bench_*.py
bench/run.py coordinates     only bench/bench_coordinates.py
bench/run.py --repeats 11    more repeats per case (default 7)
bench/run.py --quick         smaller sizes where a benchmark offers them
bench/run.py --report        also store the headline rows in
                             bench/results.json and regenerate the
                             README's performance table and
                             docs/bench.svg from them
"""

from __future__ import annotations

import argparse
import datetime
import gc
import importlib
import inspect
import os
import pathlib
import platform
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import report  # noqa: E402
from common import format_table, measure  # noqa: E402


def available() -> list[str]:
    return sorted(p.stem.removeprefix("bench_") for p in HERE.glob("bench_*.py"))


def main(argv: list[str] | None = None) -> int:
    names = available()
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("names", nargs="*", metavar="name", help=f"benchmarks to run: {', '.join(names)}")
    parser.add_argument("--repeats", type=int, default=7, help="timed runs per case; the median is shown")
    parser.add_argument("--quick", action="store_true", help="smaller sizes where a benchmark offers them")
    parser.add_argument(
        "--report", action="store_true", help="regenerate the README's performance table and chart from this run"
    )
    args = parser.parse_args(argv)
    if args.report and args.quick:
        parser.error("--report takes the full sizes; leave out --quick")
    unknown = [n for n in args.names if n not in names]
    if unknown:
        parser.error(f"unknown benchmark(s): {', '.join(unknown)}; available: {', '.join(names)}")

    import _vorka

    print(f"vorka {_vorka.version()} on CPython {platform.python_version()}, median of {args.repeats} runs")
    headlines: dict[str, list[dict]] = {}
    for name in args.names or names:
        module = importlib.import_module(f"bench_{name}")
        accepts_quick = "quick" in inspect.signature(module.rows).parameters
        rows = module.rows(quick=True) if args.quick and accepts_quick else module.rows()
        results = measure(rows, repeats=args.repeats)
        print(f"\n[{name}]", flush=True)
        print(format_table(results), flush=True)
        headlines[name] = report.headline_rows(results)
        # The rows hold the large structures of their module: free them
        # before the next module builds its own.
        del rows, results
        gc.collect()
    if args.report:
        meta = {
            "date": datetime.date.today().isoformat(),
            "python": platform.python_version(),
            "machine": f"{platform.machine()}, {os.cpu_count()} cores",
            "repeats": args.repeats,
        }
        report.write(report.store(headlines, meta))
        print(
            f"\nwrote {report.RESULTS.relative_to(report.ROOT)}, the README's table and "
            f"{report.CHART.relative_to(report.ROOT)}"
        )
    return 0


if __name__ == "__main__":
    sys.exit(main())
