"""The worker pool and the searches under fork, interpreter exit, signals and
a long search of another thread (issue 14, sections 2, 3, 4 and 6).

Everything that could hang or abort runs in a child interpreter with a
timeout, so that the suite itself always ends. Time bounds are generous and
compare with what the faulty behaviour would take, not with tight figures:
the machines these run on are shared."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from conftest import SANITIZE

pytestmark = pytest.mark.skipif(sys.platform != "linux", reason="fork and signals as on Linux")

PRELUDE = f"""
import os, signal, sys, threading, time
sys.path[:] = {sys.path!r}
import _vorka
from _vorka import readable as R

def dicts(texts, columns=1):
    return [{{"row": i // columns + 1, "column": i % columns + 1, "value": t, "formula": None,
             "data_type": "s", "style_id": None}} for i, t in enumerate(texts)]
"""

# A backtracking pattern and a text it needs about 0.5 ms to reject (16 a's)
# or as long as the match limit allows, about 2 ms (28 a's).
BACKTRACK = "(a+)+$"
MEDIUM = "a" * 16 + "!"
SLOW = "a" * 28 + "!"


def child(body, *args, env=None):
    e = dict(os.environ)
    e.update(env or {})
    # A session of its own, so that a hung child is ended together with the
    # processes it forked (which would keep its pipes open).
    return subprocess.Popen(
        [sys.executable, "-c", PRELUDE + textwrap.dedent(body), *map(str, args)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
        env=e,
        start_new_session=True,
    )


def finish(proc, timeout):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        pytest.fail(f"the child did not end within {timeout} s\nstdout: {out}\nstderr: {err}")
    return proc.returncode, out, err


# ------------------------------------------------------------------- fork (2)

# The AddressSanitizer runtime of GCC 12 does not lock its allocator around
# fork(): a child forked while another thread allocates can block in its
# first malloc, whatever the program does (seen in that runtime's allocator
# mutex, not in ours).
not_under_asan = pytest.mark.skipif(SANITIZE, reason="the sanitizer's allocator is not fork-safe")

FORK_CHILDREN = """
N, FORKS = int(sys.argv[1]), int(sys.argv[2])
texts = ["v%d" % i for i in range(N)]
cells = R.find_cells_range_rows(0, 2**32 - 1, dicts(texts, 40))
sheet = _vorka.Book().add_sheet("s")
for i, t in enumerate(texts):
    sheet.cell(i // 40 + 1, i % 40 + 1, t)
expected = sum(1 for t in texts if t.endswith("7"))

stop = threading.Event()
def search():
    while not stop.is_set():
        assert len(R.find_cells_by_regex("7$", cells)) == expected
searcher = threading.Thread(target=search)
searcher.start()
time.sleep(0.3)

hung = wrong = 0
for k in range(FORKS):
    pid = os.fork()
    if pid == 0:
        # The child's first searches on the pool: both kinds, both must be right.
        ok = (len(R.find_cells_by_regex("7$", cells)) == expected
              and len(sheet.find_cells_by_regex("7$")) == expected)
        os._exit(0 if ok else 3)
    deadline = time.monotonic() + float(sys.argv[3])
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            wrong += os.waitstatus_to_exitcode(status) != 0
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            hung += 1
            break
        time.sleep(0.005)
stop.set()
searcher.join()
# The parent's pool is undisturbed.
assert len(R.find_cells_by_regex("7$", cells)) == expected
print(hung, wrong)
"""


@not_under_asan
def test_children_forked_during_a_pool_search_get_a_working_pool():
    forks = 50
    proc = child(FORK_CHILDREN, 40_000, forks, 20)
    rc, out, err = finish(proc, 1800)
    assert rc == 0, err
    hung, wrong = map(int, out.split())
    assert (hung, wrong) == (0, 0), f"of {forks} children {hung} hung and {wrong} answered wrongly"


@not_under_asan
def test_multiprocessing_fork_pools_during_a_pool_search():
    body = """
    import multiprocessing as mp
    texts = ["v%d" % i for i in range(40_000)]
    cells = R.find_cells_range_rows(0, 2**32 - 1, dicts(texts, 40))
    expected = sum(1 for t in texts if t.endswith("7"))

    def count(_):
        return len(R.find_cells_by_regex("7$", cells))

    stop = threading.Event()
    def search():
        while not stop.is_set():
            R.find_cells_by_regex("7$", cells)
    searcher = threading.Thread(target=search)
    searcher.start()
    time.sleep(0.3)
    ctx = mp.get_context("fork")
    try:
        for _ in range(int(sys.argv[1])):
            with ctx.Pool(2) as pool:
                assert pool.map(count, range(4), chunksize=1) == [expected] * 4
    finally:
        stop.set()
        searcher.join()
    print("ok")
    """
    rc, out, err = finish(child(body, 6), 300)
    assert rc == 0 and out.strip() == "ok", err


# ------------------------------------------------------------- at exit (3)

AT_EXIT = """
mode = sys.argv[1]
texts = ["v%d" % i for i in range(40_000)]

class Slow:
    # A cell-like object whose fields take a while: the snapshot runs Python
    # code, which hands the interpreter lock over.
    def __init__(self, i):
        self.i = i
    def __getattr__(self, name):
        time.sleep(0.0005)
        return {"row": self.i + 1, "column": 1, "value": "x", "formula": None, "data_type": "s",
                "style_id": None}[name]

if mode == "readable":
    cells = R.find_cells_range_rows(0, 2**32 - 1, dicts(texts, 40))
    def work():
        while True:
            R.find_cells_by_regex("7$", cells)
elif mode == "snapshot":
    objects = [Slow(i) for i in range(100_000)]
    def work():
        while True:
            R.find_cells_by_str("x", objects)
elif mode == "finder":
    sheets = [{"name": "s%d" % k, "sheet_state": "", "merge_cells": None, "cells": [Slow(i) for i in range(50)]}
              for k in range(2000)]
    def work():
        while True:
            R.create_finder(sheets)
elif mode == "sheet":
    sheet = _vorka.Book().add_sheet("s")
    for i, t in enumerate(texts):
        sheet.cell(i // 40 + 1, i % 40 + 1, t)
    def work():
        while True:
            sheet.find_cells_by_regex("7$")
for _ in range(3):
    threading.Thread(target=work, daemon=True).start()
time.sleep(0.3)
print("exiting", flush=True)
"""


@pytest.mark.parametrize("mode", ["readable", "snapshot", "finder", "sheet"])
def test_interpreter_exit_with_daemon_threads_inside_vorka_calls(mode):
    for _ in range(3):
        rc, out, err = finish(child(AT_EXIT, mode), 300)
        assert out.strip() == "exiting"
        assert rc == 0, f"exit code {rc}: {err[-2000:]}"
        assert "terminate called" not in err and "FATAL" not in err, err[-2000:]


# ----------------------------------------------------------------- signals (4)

# Builds a search that takes tens of seconds, says "ready", runs it and
# reports how it ended; then checks that the interrupted search changed
# nothing and that a search after it (on the pool) still works.
INTERRUPTED = """
# A process started where SIGINT is ignored (a background job of a script)
# keeps it ignored, and the interpreter then raises no KeyboardInterrupt.
signal.signal(signal.SIGINT, signal.default_int_handler)
kind, n = sys.argv[1], int(sys.argv[2])
texts = [SLOW] * n
texts[-1] = "last"
sheet = snapshot = cells = finder = None
if kind.startswith("sheet"):
    sheet = _vorka.Book().add_sheet("s")
    for i, t in enumerate(texts):
        sheet.cell(i + 1, 1, t)
elif kind.startswith("snapshot"):
    snapshot = R.Finder([{"name": "s", "sheet_state": "", "merge_cells": None, "cells": dicts(texts)}]).sheets[0]
elif kind.startswith("finder"):
    finder = R.Finder([{"name": t, "sheet_state": "", "merge_cells": None, "cells": []} for t in texts])
else:
    cells = R.find_cells_range_rows(0, 2**32 - 1, dicts(texts))
search = {
    "sheet_all": lambda: sheet.find_cells_by_regex(PATTERN),
    "sheet_first": lambda: sheet.find_cell_by_regex(PATTERN),
    "sheet_markers": lambda: sheet.find_cells_multi_regex(PATTERN, "x"),
    "snapshot_all": lambda: snapshot.find_cells_by_regex(PATTERN),
    "snapshot_first": lambda: snapshot.find_cell_by_regex(PATTERN),
    "function_all": lambda: R.find_cells_by_regex(PATTERN, cells),
    "function_first": lambda: R.find_cell_by_regex(PATTERN, cells),
    "function_markers": lambda: R.find_cells_between_regex(PATTERN, "x", cells),
    "finder_first": lambda: finder.find_sheet_by_regex(PATTERN),
}[kind]
print("ready", flush=True)
started = time.monotonic()
try:
    search()
    print("completed", time.monotonic(), flush=True)
except KeyboardInterrupt:
    print("interrupted", time.monotonic(), flush=True)
# Nothing changed, and the pool works.
if sheet is not None:
    assert len(sheet.cells) == n and sheet.find_cell_by_str("last").row == n
elif snapshot is not None:
    assert snapshot.find_cells_by_str("last")[0].row == n
elif finder is not None:
    assert finder.find_sheet_by_name("last") is not None
else:
    assert R.find_cell_by_str("last", cells).row == n
print("after ok", flush=True)
"""

SEARCH_KINDS = [
    "sheet_all",
    "sheet_first",
    "sheet_markers",
    "snapshot_all",
    "snapshot_first",
    "function_all",
    "function_first",
    "function_markers",
    "finder_first",
]


@pytest.mark.parametrize("kind", SEARCH_KINDS)
def test_ctrl_c_stops_a_long_search_quickly(kind):
    # 20,000 cells at about 2 ms each: 20 s and more on two workers, 40 s on
    # one (the pattern matches none of them, so every cell is tested).
    n = 20_000
    proc = child(f"SLOW = {SLOW!r}\nPATTERN = {BACKTRACK!r}\n" + INTERRUPTED, kind, n)
    try:
        # Nothing else is written before the signal: the rest of the output
        # stays in the pipe for finish().
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(1.0)
        sent = time.monotonic()  # the same clock as the child's
        proc.send_signal(signal.SIGINT)
    finally:
        rc, out, err = finish(proc, 300)
    lines = out.split("\n")
    how, when = lines[0].split()
    assert how == "interrupted", (out, err)
    stopped_after = float(when) - sent
    # Stops within about 0.1 s; 5 s leaves room for a loaded machine and is
    # still far from the 20 s the search needs.
    assert stopped_after < 5, stopped_after
    assert rc == 0 and lines[1] == "after ok", (out, err)


HANDLERS = """
n = int(sys.argv[1])
sheet = _vorka.Book().add_sheet("s")
texts = [MEDIUM] * n
for i, t in enumerate(texts):
    sheet.cell(i + 1, 1, t)
cells = R.find_cells_range_rows(0, 2**32 - 1, dicts(texts))

# A handler that does not raise: the search goes on and gives its full
# answer. (The Sheet search keeps the interpreter lock, so the signals come
# from a timer, not from a Python thread.)
calls = []
signal.signal(signal.SIGALRM, lambda *a: calls.append(time.monotonic()))
signal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)
started = time.monotonic()
assert sheet.find_cells_by_regex(PATTERN) == []
ended = time.monotonic()
signal.setitimer(signal.ITIMER_REAL, 0)
# The handler ran while the search did (signals sent 0.2 s apart are not
# merged), not once after it.
assert len(calls) >= 3 and calls[0] < ended - 0.5, (calls, started, ended)

# A handler that raises its own exception ends the search with it.
class Timeout(Exception):
    pass
def alarm(*a):
    raise Timeout()
signal.signal(signal.SIGALRM, alarm)
for search in (lambda: sheet.find_cells_by_regex(PATTERN), lambda: R.find_cells_by_regex(PATTERN, cells)):
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    started = time.monotonic()
    try:
        search()
        raise AssertionError("not interrupted")
    except Timeout:
        assert time.monotonic() - started < 5

# A handler that writes to the sheet being searched gets an error instead of
# waiting for the search forever (the search holds the sheet's read lock).
def write(*a):
    sheet.cell(1, 2, "x")
signal.signal(signal.SIGALRM, write)
signal.setitimer(signal.ITIMER_REAL, 0.3)
try:
    sheet.find_cells_by_regex(PATTERN)
    raise AssertionError("not interrupted")
except RuntimeError as e:
    assert str(e) == "Already borrowed"
# Afterwards the write works.
sheet.cell(1, 2, "x")
assert sheet.get_value_cell(1, 2) == "x"
print("ok")
"""


def test_signal_handlers_run_during_searches():
    # 20,000 cells at about 0.5 ms each: a few seconds per search.
    proc = child(f"MEDIUM = {MEDIUM!r}\nPATTERN = {BACKTRACK!r}\n" + HANDLERS, 20_000)
    rc, out, err = finish(proc, 600)
    assert rc == 0 and out.strip() == "ok", err


# --------------------------------------------- a quick search beside a long one (6)

QUICK_BESIDE_LONG = """
sheet = _vorka.Book().add_sheet("quick")
for i in range(100_000):
    sheet.cell(i // 50 + 1, i % 50 + 1, "v%d" % (i % 997))
def quick():
    started = time.monotonic()
    assert len(sheet.find_cells_by_str("v5")) == 101
    return time.monotonic() - started
solo = min(quick() for _ in range(5))

# A long readable search on the pool in another thread: 20,000 cells at about
# 0.5 ms each (seconds per block of cells).
cells = R.find_cells_range_rows(0, 2**32 - 1, dicts([MEDIUM] * 20_000))
long_times = []
def long():
    started = time.monotonic()
    assert R.find_cells_by_regex(PATTERN, cells) == []
    long_times.append(time.monotonic() - started)
worker = threading.Thread(target=long)
worker.start()
time.sleep(0.5)
beside = [quick() for _ in range(5)]
long_running = worker.is_alive()
worker.join()
print(solo, max(beside), long_times[0], long_running)
"""


def test_a_quick_sheet_search_does_not_wait_for_a_long_search_of_another_thread():
    proc = child(f"MEDIUM = {MEDIUM!r}\nPATTERN = {BACKTRACK!r}\n" + QUICK_BESIDE_LONG)
    rc, out, err = finish(proc, 600)
    assert rc == 0, err
    solo, beside, long_time, long_running = out.split()
    solo, beside, long_time = float(solo), float(beside), float(long_time)
    # The five quick searches ended while the long one still ran...
    assert long_running == "True", (solo, beside, long_time)
    # ...each far below the time of one block of the long search (about 2 s),
    # which a quick search that ran the other's blocks waited for. Beside the
    # long search the quick one shares the processors with it.
    assert beside < max(1.0, 50 * solo), (solo, beside, long_time)
