"""Writing the realistic mix as an .xlsx file, against the other .xlsx writers.

Every writer writes the same cells of the mix (texts as text, number texts as
numbers, empty cells left out) as one sheet of a new file in a temporary
directory; the file is removed after its size is taken. Times are per cell of
the mix, empty cells included, so at the full 1,000,000 cells 1 ns/cell is
1 ms per file.

- ``vorka.xlsx.write(book, path)``: the book is built once, outside the
  timing, with ``sheet.cell(r, c, v)`` from the mix's value texts.
- rustpy-xlsxwriter, ``write_worksheet(records, path)``: its records are
  dicts keyed by column name, one per sheet row (an empty cell is ``None``),
  so it also writes a header row of the 50 names above the same data.
- libxlsxwriter driven from C (bench/cpp/xlsxwriter_peer.c, built on first
  use into build/bench/), in its default mode and with ``constant_memory``;
  it reads the cells from a dump written once and times its own writing.
- XlsxWriter with ``constant_memory``: ``write_number`` or ``write_string``
  per cell.
- openpyxl in write-only mode: ``ws.append`` of one list per sheet row.

The values each peer takes (numbers as int or float, the records, the rows,
the dump) are prepared once, outside the timing. The writers run in turn in
each repeat, in rotating order; XlsxWriter and openpyxl take many seconds a
file at full size and get fewer repeats.

Also shown, outside the README's table: the size of each writer's file; a
floor for vorka's writing, the time its compressor takes for the same sheet
XML alone at the writer's level on the same workers (the seconds
``_vorka._xlsx_deflate_floor(data)`` reports, or else a timed call of
``_vorka._xlsx_deflate_size(data)``; the row is left out when the module has
neither); and vorka's peak extra memory while writing,
taken in a fresh interpreter (the resident-size high-water mark during the
call less the resident size before it), next to the size of the file, and
how much that peak grows from a fifth of the cells to all of them against
how much the file grows (the peak's share per byte of file, apart from
what a write takes whatever its size).

Until ``vorka.xlsx`` exists the vorka rows are skipped with a message and
the peers are compared with each other.
"""

from __future__ import annotations

import json
import pathlib
import struct
import subprocess
import tempfile
import time
import zipfile

import _vorka
import mix
from common import BENCH_DIR, CHILD_PRELUDE, Pair, Probe, run_child

try:
    import vorka.xlsx as vorka_xlsx
except ImportError as exc:
    vorka_xlsx = None
    VORKA_MISSING = f"{type(exc).__name__}: {exc}"

try:
    import rustpy_xlsxwriter
except ImportError:
    rustpy_xlsxwriter = None

try:
    import xlsxwriter
except ImportError:
    xlsxwriter = None

try:
    import openpyxl
except ImportError:
    openpyxl = None

C_SOURCE = BENCH_DIR / "cpp" / "xlsxwriter_peer.c"
C_BINARY = BENCH_DIR.parent / "build" / "bench" / "xlsxwriter_peer"

SHEET = "mix"
QUICK_CELLS = 100_000
# Repeats of the writers that take many seconds a file at full size.
SLOW_REPEATS = 3
MB = 1e6

LABELS = {
    "vorka": "vorka.xlsx.write",
    "rust": "rustpy-xlsxwriter",
    "lxw": "libxlsxwriter (C)",
    "lxw_const": "libxlsxwriter (C), constant_memory",
    "xlsxwriter": "XlsxWriter, constant_memory",
    "openpyxl": "openpyxl, write-only",
}
NATIVE = ("rust", "lxw", "lxw_const")


def have_libxlsxwriter() -> bool:
    return pathlib.Path("/usr/include/xlsxwriter.h").exists()


def c_binary() -> pathlib.Path | None:
    """The C peer, compiled when missing or older than its source; None when
    libxlsxwriter is not installed (make bench installs it)."""
    if not have_libxlsxwriter():
        return None
    if not C_BINARY.exists() or C_BINARY.stat().st_mtime < C_SOURCE.stat().st_mtime:
        C_BINARY.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["cc", "-O2", "-std=c11", "-o", str(C_BINARY), str(C_SOURCE), "-lxlsxwriter"], check=True)
    return C_BINARY


def write_dump(cells: list[tuple[int, int, int | float | str]], n: int) -> pathlib.Path:
    """The cells as the C peer reads them (the format is described in its
    source): rows and columns from 0, numbers as f64, texts as UTF-8."""
    path = BENCH_DIR.parent / "build" / "bench" / f"xlsx-cells-{n}.bin"
    path.parent.mkdir(parents=True, exist_ok=True)
    number = struct.Struct("<IHBd").pack
    text = struct.Struct("<IHBI").pack
    parts = [b"VXC1", struct.pack("<I", len(cells))]
    append = parts.append
    for r, c, v in cells:
        if type(v) is str:
            b = v.encode()
            append(text(r, c, 1, len(b)))
            append(b)
        else:
            append(number(r, c, 0, float(v)))
    path.write_bytes(b"".join(parts))
    return path


# The peak extra memory of one write in a fresh interpreter: the high-water
# mark of the resident size is reset to the current size right before the
# call (writing 5 to /proc/self/clear_refs) and read from /proc/self/status
# after it. The write measured is the second one: the first also builds the
# sheet's sorted sequence of cells (16 bytes per cell), which the sheet keeps
# and its searches share, as a search would have built it. The memory the
# first write freed is given back to the system before the second starts
# (malloc_trim), so that the second pays for its own pages.
MEMORY_CHILD = (
    CHILD_PRELUDE
    + """
import mix, _vorka, vorka.xlsx
book = _vorka.Book()
mix.fill_sheet(book.add_sheet("mix"), mix.cells(N))
gc.collect()
def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
vorka.xlsx.write(book, PATH)
os.remove(PATH)
gc.collect()
import ctypes
ctypes.CDLL("libc.so.6").malloc_trim(0)
before = rss()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
vorka.xlsx.write(book, PATH)
peak = hwm()
size = os.path.getsize(PATH)
os.remove(PATH)
print(json.dumps({"peak": (peak - before) / 1e6, "size": size / 1e6}))
"""
)


def sheet_xml(path: pathlib.Path) -> bytes:
    """The largest worksheet part of an .xlsx file, uncompressed."""
    with zipfile.ZipFile(path) as z:
        parts = [i for i in z.infolist() if i.filename.startswith("xl/worksheets/") and i.filename.endswith(".xml")]
        return z.read(max(parts, key=lambda i: i.file_size))


def compression_floor():
    """A function that compresses bytes as the writer compresses a sheet and
    returns the seconds it took, or None when the module offers none."""
    reported = getattr(_vorka, "_xlsx_deflate_floor", None)
    if reported is not None:
        return reported
    deflate = getattr(_vorka, "_xlsx_deflate_size", None)
    if deflate is None:
        return None

    def timed(data: bytes) -> float:
        t0 = time.perf_counter_ns()
        deflate(data)
        return (time.perf_counter_ns() - t0) / 1e9

    return timed


def rows(quick: bool = False) -> list:
    n = QUICK_CELLS if quick else mix.CELLS
    source = mix.cells(n)
    # The peers' cells: rows and columns from 0, empty cells left out.
    peer_cells = [(r - 1, c - 1, mix.typed(v)) for r, c, v in source if v is not None]
    height = source[-1][0]
    grid: list[list] = [[None] * mix.WIDTH for _ in range(height)]
    for r, c, v in peer_cells:
        grid[r][c] = v
    names = [f"c{c + 1}" for c in range(mix.WIDTH)]
    records = [dict(zip(names, row)) for row in grid]

    workdir = tempfile.TemporaryDirectory(prefix="vorka-bench-xlsx-")

    writers: dict[str, object] = {}
    if vorka_xlsx is not None:
        book = _vorka.Book()
        mix.fill_sheet(book.add_sheet(SHEET), source)
        writers["vorka"] = lambda path: vorka_xlsx.write(book, path)
    else:
        print(
            f"xlsx: vorka.xlsx is not available ({VORKA_MISSING}); the vorka rows are skipped "
            "and the peers are compared with each other"
        )
    if rustpy_xlsxwriter is not None:
        write_worksheet = rustpy_xlsxwriter.write_worksheet
        writers["rust"] = lambda path: write_worksheet(records, path, sheet_name=SHEET)
    else:
        print("xlsx: rustpy_xlsxwriter is not installed (pip install rustpy-xlsxwriter); its rows are skipped")
    binary = c_binary()
    if binary is not None:
        dump = write_dump(peer_cells, n)

        def c_writer(mode: str):
            def write(path: pathlib.Path) -> float:
                done = subprocess.run(
                    [str(binary), str(dump), str(path), mode], capture_output=True, text=True, check=True
                )
                return json.loads(done.stdout)["seconds"]

            return write

        writers["lxw"] = c_writer("memory")
        writers["lxw_const"] = c_writer("constant")
    else:
        print("xlsx: libxlsxwriter is not installed (Debian libxlsxwriter-dev); its rows are skipped")
    if xlsxwriter is not None:

        def write_xlsxwriter(path: pathlib.Path) -> None:
            wb = xlsxwriter.Workbook(str(path), {"constant_memory": True})
            ws = wb.add_worksheet(SHEET)
            write_string, write_number = ws.write_string, ws.write_number
            for r, c, v in peer_cells:
                if type(v) is str:
                    write_string(r, c, v)
                else:
                    write_number(r, c, v)
            wb.close()

        writers["xlsxwriter"] = write_xlsxwriter
    else:
        print("xlsx: XlsxWriter is not installed (pip install XlsxWriter); its rows are skipped")
    if openpyxl is not None:

        def write_openpyxl(path: pathlib.Path) -> None:
            wb = openpyxl.Workbook(write_only=True)
            ws = wb.create_sheet(SHEET)
            append = ws.append
            for row in grid:
                append(row)
            wb.save(str(path))

        writers["openpyxl"] = write_openpyxl
    else:
        print("xlsx: openpyxl is not installed; its rows are skipped")

    floor = compression_floor()
    xml = b""
    if "vorka" in writers:
        first = pathlib.Path(workdir.name) / "first.xlsx"
        writers["vorka"](first)  # also the first call's one-time costs
        xml = sheet_xml(first)
        first.unlink()
        if floor is None:
            print(
                "xlsx: _vorka has neither _xlsx_deflate_floor nor _xlsx_deflate_size; the compression floor row "
                "is skipped"
            )

    sizes: dict[str, float] = {}  # MB of each writer's file, left by the timing probes
    headline = f".xlsx write, {n:,} cells"

    def run(name: str) -> float:
        """Writes one file with `name` and returns its time in ns/cell."""
        # The directory is removed when the last probe that writes into it is.
        path = pathlib.Path(workdir.name) / f"{name}.xlsx"
        t0 = time.perf_counter_ns()
        own = writers[name](path)
        t1 = time.perf_counter_ns()
        # The C peer times its own writing, without the process around it.
        ns = own * 1e9 if isinstance(own, float) else t1 - t0
        sizes[name] = path.stat().st_size / MB
        path.unlink()
        return ns / n

    def timing_probe(names: list[str], max_repeats: int | None, with_floor: bool = False) -> Probe | None:
        """The writers in `names` that are present, each compared with the
        first of them; with vorka, also the fastest native peer and the
        compression floor."""
        names = [k for k in names if k in writers]
        if len(names) < 2:
            return None
        subject = names[0]
        natives = [x for x in NATIVE if x in names] if subject == "vorka" else []
        with_floor = with_floor and subject == "vorka" and floor is not None

        def sample(i: int) -> dict[str, float]:
            k = i % len(names)
            got = {name: run(name) for name in names[k:] + names[:k]}
            if natives:
                got["native"] = min(got[x] for x in natives)
            if with_floor:
                got["floor"] = floor(xml) * 1e9 / n
            return got

        pairs = []
        if natives:
            versus = "fastest of " + " and ".join(dict.fromkeys(LABELS[x].split(",")[0] for x in natives))
            # The faster of them in each repeat, so that the row stands for
            # whichever is faster on this machine.
            pairs.append(
                Pair(LABELS[subject], subject, "fastest native peer, each run", "native", "ns/cell", headline, versus)
            )
        for name in names[1:]:
            if subject == "vorka" and name == "xlsxwriter":
                pairs.append(Pair(LABELS[subject], subject, LABELS[name], name, "ns/cell", headline, LABELS[name]))
            else:
                pairs.append(Pair(LABELS[subject], subject, LABELS[name], name, "ns/cell"))
        if with_floor:
            pairs.append(
                Pair(LABELS[subject], subject, "floor: its compressor alone on the sheet XML", "floor", "ns/cell")
            )
        return Probe(sample, pairs, max_repeats=max_repeats)

    fast = ["vorka", "rust", "lxw", "lxw_const"]
    slow = ["vorka", "xlsxwriter", "openpyxl"] if "vorka" in writers else ["xlsxwriter", "openpyxl"]
    probes = [
        p
        for p in (timing_probe(fast, None, with_floor=True), timing_probe(slow, None if quick else SLOW_REPEATS))
        if p is not None
    ]
    timed = {key for p in probes for pair in p.pairs for key in (pair.subject_key, pair.reference_key)} & set(writers)

    # File sizes, sampled once after the timing probes of the first repeat,
    # which leave them behind.
    subject = "vorka" if "vorka" in timed else "xlsxwriter"
    if subject in timed and len(timed) > 1:
        probes.append(
            Probe(
                lambda i: dict(sizes),
                [
                    Pair(f"file size, {LABELS[subject]}", subject, LABELS[name], name, "MB")
                    for name in writers
                    if name in timed and name != subject
                ],
                max_repeats=1,
            )
        )

    if "vorka" in writers:

        def memory(i: int) -> dict[str, float]:
            path = pathlib.Path(workdir.name) / "memory.xlsx"
            whole = run_child(f"N = {n!r}\nPATH = {str(path)!r}\n" + MEMORY_CHILD)
            # The same at a fifth of the cells: how the peak grows with the
            # file, apart from what it takes whatever the size.
            fifth = run_child(f"N = {n // 5!r}\nPATH = {str(path)!r}\n" + MEMORY_CHILD)
            return {
                **whole,
                "peak_growth": whole["peak"] - fifth["peak"],
                "size_growth": whole["size"] - fifth["size"],
            }

        probes.append(
            Probe(
                memory,
                [
                    Pair(
                        "peak extra memory while writing, vorka.xlsx.write", "peak", "the file it writes", "size", "MB"
                    ),
                    Pair(
                        f"growth of that peak from {n // 5:,} to {n:,} cells",
                        "peak_growth",
                        "growth of the file",
                        "size_growth",
                        "MB",
                    ),
                ],
                max_repeats=SLOW_REPEATS,
            )
        )
    return probes
