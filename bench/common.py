"""Timing helpers shared by the benchmarks.

A benchmark module (bench/bench_<name>.py) exposes ``rows()``, which returns
a list of ``Row``: a subject and the reference it is compared with. The
runner times every case of every selected row in one process, interleaving
the repeats so that drift in machine speed touches subject and reference
alike, and reports the median time per call and the ratio to the reference.
"""

from __future__ import annotations

import gc
import statistics
import timeit
from dataclasses import dataclass, field


@dataclass
class Case:
    """One timed statement. ``stmt`` is compiled into timeit's loop, so the
    per-call cost carries no extra Python call of our own."""

    label: str
    stmt: str
    setup: str = "pass"
    namespace: dict = field(default_factory=dict)

    def timer(self) -> timeit.Timer:
        return timeit.Timer(self.stmt, self.setup, globals=dict(self.namespace))


@dataclass
class Row:
    subject: Case
    reference: Case
    number: int = 200_000  # calls per timed run


@dataclass
class Result:
    row: Row
    subject_ns: float
    reference_ns: float

    @property
    def ratio(self) -> float:
        return self.subject_ns / self.reference_ns


def measure(rows: list[Row], repeats: int = 7) -> list[Result]:
    """Median nanoseconds per call of every case, repeats interleaved."""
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
                pair = [(subject, subj), (reference, ref)]
                if i % 2:
                    pair.reverse()
                for timer, out in pair:
                    out.append(timer.timeit(row.number) / row.number * 1e9)
    finally:
        if gc_was_enabled:
            gc.enable()
    return [
        Result(row, statistics.median(samples[id(row)][0]), statistics.median(samples[id(row)][1]))
        for row in rows
    ]


def format_table(results: list[Result]) -> str:
    headers = ("subject", "ns/call", "reference", "ns/call", "ratio")
    lines = [
        (r.row.subject.label, f"{r.subject_ns:.1f}", r.row.reference.label, f"{r.reference_ns:.1f}", f"{r.ratio:.2f}x")
        for r in results
    ]
    widths = [max(len(h), *(len(line[i]) for line in lines)) for i, h in enumerate(headers)] if lines else [
        len(h) for h in headers
    ]
    right = {1, 3, 4}

    def fmt(cells):
        return "  ".join(c.rjust(w) if i in right else c.ljust(w) for i, (c, w) in enumerate(zip(cells, widths)))

    out = [fmt(headers), "  ".join("-" * w for w in widths)]
    out.extend(fmt(line) for line in lines)
    return "\n".join(out)
