"""Reading an .xlsx file of the realistic mix, against the other .xlsx readers.

The file: the cells of the mix (texts as strings, number texts as numbers,
empty cells left out) written by XlsxWriter in ``constant_memory`` mode, as
one sheet, once, into build/bench/. Every reader reads the same file from
its path; times are per cell of the mix, empty cells included, so at the
full 1,000,000 cells 1 ns/cell is 1 ms per file.

- ``vorka.xlsx.read(path)``: a ``Book`` with every cell typed.
- python-calamine: ``CalamineWorkbook.from_path(path)``, then the sheet
  ``to_python()`` (lists of rows).
- fastexcel: ``read_excel(path)``, then the sheet without a header row
  ``to_arrow()``.
- openpyxl in read-only mode: every row with ``iter_rows(values_only=True)``.

The readers run in turn in each repeat, in rotating order; openpyxl takes
many seconds at full size and gets fewer repeats.

Also shown, outside the README's table:

- the reader's two ways of parsing the sheet XML on the same bytes: the
  scanner of its own that it uses, and expat (``_vorka._xlsx_read(data,
  True)``), the figure that justifies the scanner;
- vorka's peak extra memory while reading, in a fresh interpreter (the
  resident-size high-water mark during the call less the resident size
  before it), next to the budget: the Book's own size (the resident size it
  keeps after the call) plus the file's size.

The whole flow, one README row: read the file, run three searches, change
1,000 cells, write the workbook back to a new file. vorka does it with
``vorka.xlsx.read``, ``Sheet.find_cells_by_regex``, ``set_value_integer`` and
``vorka.xlsx.write``; openpyxl alone loads the workbook (in its normal
mode, which editing needs), searches its cells with ``re``, changes them and
saves; python-calamine reads the rows, Python searches and changes the lists
and XlsxWriter (``constant_memory``) writes them.
"""

from __future__ import annotations

import json
import pathlib
import re
import tempfile
import time

import _vorka
import mix
from common import BENCH_DIR, CHILD_PRELUDE, Pair, Probe, run_child

import vorka.xlsx

try:
    import python_calamine
except ImportError:  # pragma: no cover - the peers are optional
    python_calamine = None
try:
    import fastexcel
except ImportError:  # pragma: no cover
    fastexcel = None
try:
    import openpyxl
except ImportError:  # pragma: no cover
    openpyxl = None
try:
    import xlsxwriter
except ImportError:  # pragma: no cover
    xlsxwriter = None

QUICK_CELLS = 100_000
SLOW_REPEATS = 3
MB = 1e6
SHEET = "mix"
# The three searches of the whole flow: a label, a family of codes, a price.
PATTERNS = ("^Итого", "north-1[0-9]$", r"^9\d\.5")
CHANGES = 1000

LABELS = {
    "vorka": "vorka.xlsx.read",
    "calamine": "python-calamine (to lists)",
    "fastexcel": "fastexcel (to Arrow)",
    "openpyxl": "openpyxl, read-only",
}


def source_file(n: int) -> pathlib.Path:
    """The mix as an .xlsx file written by XlsxWriter, made once."""
    path = BENCH_DIR.parent / "build" / "bench" / f"xlsx-read-{n}.xlsx"
    if path.exists():
        return path
    if xlsxwriter is None:
        raise RuntimeError("XlsxWriter is needed to write the file the readers read (pip install XlsxWriter)")
    path.parent.mkdir(parents=True, exist_ok=True)
    temp = path.with_suffix(".tmp")
    wb = xlsxwriter.Workbook(str(temp), {"constant_memory": True})
    ws = wb.add_worksheet(SHEET)
    for r, c, v in mix.cells(n):
        value = mix.typed(v)
        if value is None:
            continue
        if type(value) is str:
            ws.write_string(r - 1, c - 1, value)
        else:
            ws.write_number(r - 1, c - 1, value)
    wb.close()
    temp.replace(path)
    return path


MEMORY_CHILD = (
    CHILD_PRELUDE
    + """
import vorka.xlsx
with open(PATH, "rb") as f:
    data = f.read()
gc.collect()
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
before = rss()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
book = vorka.xlsx.read(data)
peak = hwm()
kept = rss() - before
print(json.dumps({"peak": (peak - before) / 1e6, "budget": (kept + len(data)) / 1e6}))
"""
)


def flow_positions(n: int) -> list[tuple[int, int]]:
    rows = max(1, n // mix.WIDTH)
    return [(1 + (i * 7919) % rows, 1 + (i * 31) % mix.WIDTH) for i in range(CHANGES)]


def vorka_flow(path: pathlib.Path, out: pathlib.Path, positions) -> None:
    book = vorka.xlsx.read(path)
    sheet = book.sheets[0]
    for p in PATTERNS:
        sheet.find_cells_by_regex(p)
    for i, (r, c) in enumerate(positions):
        sheet.cell(r, c).set_value_integer(i)
    vorka.xlsx.write(book, out)


def openpyxl_flow(path: pathlib.Path, out: pathlib.Path, positions) -> None:
    wb = openpyxl.load_workbook(path)
    ws = wb.worksheets[0]
    for p in PATTERNS:
        search = re.compile(p, re.IGNORECASE).search
        [cell for row in ws.iter_rows() for cell in row if cell.value is not None and search(str(cell.value))]
    for i, (r, c) in enumerate(positions):
        ws.cell(r, c).value = i
    wb.save(out)


def calamine_flow(path: pathlib.Path, out: pathlib.Path, positions) -> None:
    rows = python_calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()
    for p in PATTERNS:
        search = re.compile(p, re.IGNORECASE).search
        [(r, c) for r, row in enumerate(rows) for c, v in enumerate(row) if v != "" and search(str(v))]
    for i, (r, c) in enumerate(positions):
        row = rows[r - 1]
        if len(row) < c:
            row.extend([""] * (c - len(row)))
        row[c - 1] = i
    wb = xlsxwriter.Workbook(str(out), {"constant_memory": True})
    ws = wb.add_worksheet(SHEET)
    write_string, write_number = ws.write_string, ws.write_number
    for r, row in enumerate(rows):
        for c, v in enumerate(row):
            if type(v) is str:
                if v:
                    write_string(r, c, v)
            else:
                write_number(r, c, v)
    wb.close()


def rows(quick: bool = False) -> list:
    n = QUICK_CELLS if quick else mix.CELLS
    path = source_file(n)
    data = path.read_bytes()
    workdir = tempfile.TemporaryDirectory(prefix="vorka-bench-xlsx-read-")

    readers: dict[str, object] = {"vorka": lambda: vorka.xlsx.read(path)}
    if python_calamine is not None:
        readers["calamine"] = lambda: (
            python_calamine.CalamineWorkbook.from_path(str(path)).get_sheet_by_index(0).to_python()
        )
    else:
        print("xlsx read: python-calamine is not installed; its rows are skipped")
    if fastexcel is not None:
        readers["fastexcel"] = lambda: fastexcel.read_excel(str(path)).load_sheet(0, header_row=None).to_arrow()
    else:
        print("xlsx read: fastexcel is not installed (pip install fastexcel pyarrow); its rows are skipped")
    if openpyxl is not None:

        def read_openpyxl():
            wb = openpyxl.load_workbook(path, read_only=True)
            for _ in wb.worksheets[0].iter_rows(values_only=True):
                pass
            wb.close()

        readers["openpyxl"] = read_openpyxl

    headline = f".xlsx read, {n:,} cells"

    def run(fn) -> float:
        t0 = time.perf_counter_ns()
        got = fn()
        t1 = time.perf_counter_ns()
        del got
        return (t1 - t0) / n

    def timing_probe(names: list[str], max_repeats: int | None, with_expat: bool) -> Probe:
        names = [k for k in names if k in readers]

        def sample(i: int) -> dict[str, float]:
            k = i % len(names)
            got = {name: run(readers[name]) for name in names[k:] + names[:k]}
            if with_expat:
                got["scanner"] = run(lambda: _vorka._xlsx_read(data))
                got["expat"] = run(lambda: _vorka._xlsx_read(data, True))
            return got

        pairs = [
            Pair(LABELS["vorka"], "vorka", LABELS[name], name, "ns/cell", headline, LABELS[name]) for name in names[1:]
        ]
        if with_expat:
            pairs.append(
                Pair(
                    "vorka, sheet XML by its own scanner", "scanner", "the same, sheet XML by expat", "expat", "ns/cell"
                )
            )
        return Probe(sample, pairs, max_repeats=max_repeats)

    probes = [timing_probe(["vorka", "fastexcel", "calamine"], None, True)]
    if "openpyxl" in readers:
        probes.append(timing_probe(["vorka", "openpyxl"], None if quick else SLOW_REPEATS, False))

    def memory(i: int) -> dict[str, float]:
        return run_child(f"PATH = {str(path)!r}\n" + MEMORY_CHILD)

    probes.append(
        Probe(
            memory,
            [
                Pair(
                    "peak extra memory while reading, vorka.xlsx.read",
                    "peak",
                    "the Book's own size plus the file's size",
                    "budget",
                    "MB",
                )
            ],
            max_repeats=SLOW_REPEATS,
        )
    )

    positions = flow_positions(n)
    flows = {"vorka": vorka_flow}
    if openpyxl is not None:
        flows["openpyxl"] = openpyxl_flow
    if python_calamine is not None and xlsxwriter is not None:
        flows["calamine"] = calamine_flow
    if len(flows) > 1:
        flow_headline = f".xlsx read, 3 searches, 1,000 changes, write; {n:,} cells"

        def flow(i: int) -> dict[str, float]:
            out = pathlib.Path(workdir.name) / "flow.xlsx"
            got = {}
            names = list(flows)
            k = i % len(names)
            for name in names[k:] + names[:k]:
                t0 = time.perf_counter_ns()
                flows[name](path, out, positions)
                got[name] = (time.perf_counter_ns() - t0) / 1e6
                out.unlink()
            return got

        versus = {"openpyxl": "openpyxl alone", "calamine": "python-calamine + XlsxWriter"}
        probes.append(
            Probe(
                flow,
                [
                    Pair(
                        "vorka: read, search, change, write",
                        "vorka",
                        versus[name],
                        name,
                        "ms",
                        flow_headline,
                        versus[name],
                    )
                    for name in flows
                    if name != "vorka"
                ],
                max_repeats=None if quick else SLOW_REPEATS,
            )
        )
    return probes


if __name__ == "__main__":  # a quick look without the runner
    from common import format_table, measure

    print(format_table(measure(rows(quick=True), repeats=3)))
    print(json.dumps({"file": str(source_file(QUICK_CELLS))}))
