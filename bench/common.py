"""Timing helpers shared by the benchmarks.

A benchmark module (bench/bench_<name>.py) exposes ``rows()``, which returns
a list of ``Row``: a subject and the reference it is compared with. The
runner times every case of every selected row in one process, interleaving
the repeats so that drift in machine speed touches subject and reference
alike, and reports the median time per call and the ratio to the reference.

Two extensions for the large benchmarks:

- ``Case.per``: the number of items (cells) one call handles; the time is
  then reported per item ("ns/cell") rather than per call.
- ``Probe``: figures that timeit cannot take, such as the memory a fresh
  interpreter needs for a build, or a scan in a process started with another
  environment. Its ``sample(i)`` is called once per repeat, in the same
  interleaved loop as the timed rows, and returns a dict of named values;
  each of its ``pairs`` turns two of those values into one table row.

A module may accept ``rows(quick=True)`` to offer smaller sizes
(``bench/run.py --quick``).
"""

from __future__ import annotations

import gc
import json
import os
import pathlib
import statistics
import subprocess
import sys
import timeit
from collections.abc import Callable
from dataclasses import dataclass, field


@dataclass
class Case:
    """One timed statement. ``stmt`` is compiled into timeit's loop, so the
    per-call cost carries no extra Python call of our own."""

    label: str
    stmt: str
    setup: str = "pass"
    namespace: dict = field(default_factory=dict)
    per: int = 1  # items handled by one call; the time is reported per item

    def timer(self) -> timeit.Timer:
        return timeit.Timer(self.stmt, self.setup, globals=dict(self.namespace))


@dataclass
class Row:
    subject: Case
    reference: Case
    number: int = 200_000  # calls per timed run
    unit: str | None = None  # defaults to ns/call, or ns/cell when a case has ``per``
    # Short names for the README's performance table: the operation and what
    # it is compared with. Rows without a headline are only printed.
    headline: str = ""
    versus: str = ""

    @property
    def unit_label(self) -> str:
        if self.unit:
            return self.unit
        return "ns/call" if self.subject.per == 1 and self.reference.per == 1 else "ns/cell"


@dataclass
class Pair:
    """One table row of a ``Probe``: two of its sampled values."""

    subject: str
    subject_key: str
    reference: str
    reference_key: str
    unit: str
    headline: str = ""
    versus: str = ""


@dataclass
class Probe:
    """Values measured outside timeit, sampled once per repeat."""

    sample: Callable[[int], dict[str, float]]
    pairs: list[Pair]
    max_repeats: int | None = None  # for expensive samples


@dataclass
class Result:
    row: Row
    subject_ns: float  # the subject's median, in ``row.unit_label``
    reference_ns: float

    @property
    def ratio(self) -> float:
        if self.reference_ns:
            return self.subject_ns / self.reference_ns
        return float("nan") if not self.subject_ns else float("inf")


def measure(rows: list[Row | Probe], repeats: int = 7) -> list[Result]:
    """Median nanoseconds per call (or per item) of every case, repeats
    interleaved; probes are sampled in the same loop."""
    probes = [p for p in rows if isinstance(p, Probe)]
    probe_samples: dict[int, list[dict[str, float]]] = {id(p): [] for p in probes}
    rows_in_order = rows
    rows = [r for r in rows if isinstance(r, Row)]
    timers = [(row, row.subject.timer(), row.reference.timer()) for row in rows]
    samples: dict[int, tuple[list[float], list[float]]] = {id(r): ([], []) for r in rows}
    # One untimed warm-up run per case.
    for row, subject, reference in timers:
        subject.timeit(max(1, row.number // 10))
        reference.timeit(max(1, row.number // 10))
    gc_was_enabled = gc.isenabled()
    gc.disable()
    try:
        for i in range(repeats):
            for row, subject, reference in timers:
                subj, ref = samples[id(row)]
                # Alternate which side runs first so neither always gets the
                # warmer cache.
                pair = [(subject, subj, row.subject.per), (reference, ref, row.reference.per)]
                if i % 2:
                    pair.reverse()
                for timer, out, per in pair:
                    out.append(timer.timeit(row.number) / row.number / per * 1e9)
            for probe in probes:
                if probe.max_repeats is None or i < probe.max_repeats:
                    # A probe may build large structures of its own: let the
                    # collector run while it does, as any program would.
                    if gc_was_enabled:
                        gc.enable()
                    try:
                        probe_samples[id(probe)].append(probe.sample(i))
                    finally:
                        gc.disable()
    finally:
        if gc_was_enabled:
            gc.enable()
    results = []
    for item in rows_in_order:
        if isinstance(item, Probe):
            got = probe_samples[id(item)]
            for p in item.pairs:
                row = Row(
                    Case(p.subject, "pass"),
                    Case(p.reference, "pass"),
                    number=len(got),
                    unit=p.unit,
                    headline=p.headline,
                    versus=p.versus,
                )
                results.append(
                    Result(
                        row,
                        statistics.median(s[p.subject_key] for s in got),
                        statistics.median(s[p.reference_key] for s in got),
                    )
                )
        else:
            results.append(
                Result(item, statistics.median(samples[id(item)][0]), statistics.median(samples[id(item)][1]))
            )
    return results


def _value(x: float) -> str:
    if x >= 1 or x == 0:
        return f"{x:.1f}"
    return f"{x:.3f}"


def _ratio(r: float) -> str:
    if r != r or r == float("inf"):
        return "n/a"
    if r >= 0.1:
        text = f"{r:.2f}x"
    else:
        text = f"{r:.3f}x"
    if r < 1:
        text += f" (1/{1 / r:.1f})" if r > 0 else ""
    return text


def format_table(results: list[Result]) -> str:
    if all(r.row.unit_label == "ns/call" for r in results):
        headers: tuple[str, ...] = ("subject", "ns/call", "reference", "ns/call", "ratio")
        lines = [
            (
                r.row.subject.label,
                f"{r.subject_ns:.1f}",
                r.row.reference.label,
                f"{r.reference_ns:.1f}",
                f"{r.ratio:.2f}x",
            )
            for r in results
        ]
    else:
        headers = ("subject", "median", "reference", "median", "ratio", "unit")
        lines = [
            (
                r.row.subject.label,
                _value(r.subject_ns),
                r.row.reference.label,
                _value(r.reference_ns),
                _ratio(r.ratio),
                r.row.unit_label,
            )
            for r in results
        ]
    widths = (
        [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(headers)]
        if lines
        else [len(h) for h in headers]
    )
    right = {1, 3, 4}

    def fmt(cells):
        return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    out = [fmt(headers), "  ".join("-" * w for w in widths)]
    out.extend(fmt(line) for line in lines)
    return "\n".join(out)


# Helpers for measurements in a fresh interpreter.

BENCH_DIR = pathlib.Path(__file__).resolve().parent


def run_child(code: str, env: dict[str, str] | None = None, timeout: float = 900) -> dict:
    """Runs ``code`` in a fresh interpreter of this virtual environment with
    bench/ on the path; the code prints one JSON object as its last line of
    output, which is returned. The child starts in bench/, so that the
    package it imports is the installed one rather than the source tree's
    vorka/ (``-c`` puts the working directory first on the path)."""
    child_env = dict(os.environ)
    child_env.pop("VORKA_NUM_THREADS", None)
    if env:
        child_env.update(env)
    child_env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(BENCH_DIR), child_env.get("PYTHONPATH", "")]))
    done = subprocess.run(
        [sys.executable, "-c", code],
        env=child_env,
        cwd=BENCH_DIR,
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
    if done.returncode != 0:
        raise RuntimeError(f"benchmark child failed ({done.returncode}):\n{done.stderr[-3000:]}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# Reading the resident size and the page-fault count of this process.
CHILD_PRELUDE = """
import gc, json, os, resource, statistics, sys, time
_PAGE = os.sysconf("SC_PAGE_SIZE")
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * _PAGE
def minflt():
    return resource.getrusage(resource.RUSAGE_SELF).ru_minflt
def timed(fn, repeats):
    out = []
    for _ in range(repeats):
        t = time.perf_counter_ns()
        fn()
        out.append(time.perf_counter_ns() - t)
    return statistics.median(out)
"""
