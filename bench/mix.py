"""The realistic mix of report cells that the large benchmarks share.

A sheet laid out ``WIDTH`` columns wide, filled row by row: about 60% short
texts (4 to 20 characters, Cyrillic and Latin labels such as "Итого",
"Выручка Q3", "north-17"), 30% numbers (prices with two decimals and
integers, as the texts a report passes to ``Sheet.cell``) and 10% empty
cells (value ``None``). The same seed gives the same cells in every process,
so a child interpreter can rebuild exactly what its parent measures; the
generated list is also cached in a file so that children load it instead of
generating it again.

Every text starts with a letter and no text reads as a number, a boolean or
a date-time, so a value's kind is known from its first character.
"""

from __future__ import annotations

import bisect
import gc
import itertools
import marshal
import os
import pathlib
import random
import tempfile

WIDTH = 50
SEED = 20240531
CELLS = 1_000_000

# Labels with their weights. "итого" and "total" (in any case) appear in
# about 3% of the texts, the exact label "Итого" in about 1%.
_LABELS = [
    ("Итого", 10),
    ("Итого по разделу", 4),
    ("ИТОГО", 3),
    ("Total", 6),
    ("Subtotal", 4),
    ("Выручка", 40),
    ("Расходы", 40),
    ("Прибыль", 30),
    ("Остаток", 30),
    ("Налог", 30),
    ("Себестоимость", 20),
    ("Доход", 30),
    ("Сумма", 30),
    ("Склад", 20),
    ("Поставщик", 20),
    ("Отдел продаж", 20),
    ("north", 30),
    ("south", 30),
    ("east", 20),
    ("west", 20),
    ("revenue", 25),
    ("cost", 25),
    ("margin", 20),
    ("region", 20),
    ("Account", 20),
    ("Invoice", 20),
    ("Moscow", 15),
    ("Kazan", 15),
]
_SUFFIXES = [
    ("", 40),
    (" Q1", 6),
    (" Q2", 6),
    (" Q3", 6),
    (" Q4", 6),
    ("-{n}", 20),
    (" {n}", 10),
    (" 2024", 6),
    (" за месяц", 6),
    (" (план)", 4),
    (" факт", 4),
    (", руб.", 4),
]


def _generate(n: int, seed: int) -> list[tuple[int, int, str | None]]:
    rng = random.Random(seed)
    labels = [label for label, _ in _LABELS]
    label_cum = list(itertools.accumulate(w for _, w in _LABELS))
    suffixes = [s for s, _ in _SUFFIXES]
    suffix_cum = list(itertools.accumulate(w for _, w in _SUFFIXES))
    out: list[tuple[int, int, str | None]] = []
    append = out.append
    rand = rng.random
    randint = rng.randint
    for i in range(n):
        r = i // WIDTH + 1
        c = i % WIDTH + 1
        x = rand()
        if x < 0.60:
            label = labels[bisect.bisect(label_cum, rand() * label_cum[-1])]
            text = label + suffixes[bisect.bisect(suffix_cum, rand() * suffix_cum[-1])]
            if "{n}" in text:
                text = text.replace("{n}", str(randint(1, 999)))
            if len(text) < 4:
                text += "-" + str(randint(10, 99))
            append((r, c, text[:20]))
        elif x < 0.75:
            # A price with two decimals, some negative.
            cents = randint(-50_000, 5_000_000)
            append((r, c, f"{cents / 100:.2f}"))
        elif x < 0.90:
            append((r, c, str(randint(0, 250_000))))
        else:
            append((r, c, None))
    return out


_cache: dict[tuple[int, int], list[tuple[int, int, str | None]]] = {}


def _cache_path(n: int, seed: int) -> pathlib.Path:
    return pathlib.Path(tempfile.gettempdir()) / f"vorka-bench-mix-{n}-{seed}-v2.marshal"


def cells(n: int = CELLS, seed: int = SEED) -> list[tuple[int, int, str | None]]:
    """The first ``n`` cells of the mix as (row, column, value) tuples."""
    key = (n, seed)
    got = _cache.get(key)
    if got is not None:
        return got
    path = _cache_path(n, seed)
    got = None
    # Reading the whole file first and loading from bytes is many times
    # faster than marshal.load on the file object; the collector has nothing
    # to find among a million fresh tuples.
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        with open(path, "rb") as f:
            got = marshal.loads(f.read())
    except (OSError, EOFError, ValueError, TypeError):
        got = None
    finally:
        if was_enabled:
            gc.enable()
    if got is None or len(got) != n:
        got = _generate(n, seed)
        tmp = path.with_suffix(f".{os.getpid()}.tmp")
        with open(tmp, "wb") as f:
            marshal.dump(got, f)
        os.replace(tmp, path)
    _cache[key] = got
    return got


def is_number(value: str | None) -> bool:
    return value is not None and (value[0].isdigit() or value[0] == "-")


def typed(value: str | None) -> int | float | str | None:
    """The value as a reader outside this module would hand it over: numbers
    as int or float, texts as str, empty as None."""
    if is_number(value):
        assert value is not None
        return float(value) if "." in value else int(value)
    return value


def dict_cell(r: int, c: int, value: str | None) -> dict:
    """A cell source for the readable family: a dict with the six keys."""
    return {
        "row": r,
        "column": c,
        "value": typed(value),
        "formula": None,
        "data_type": "n" if is_number(value) else "s",
        "style_id": None,
    }


class SlottedCell:
    """A cell source for the readable family read through attributes: an
    object of a class with ``__slots__``, as report code often defines."""

    __slots__ = ("row", "column", "value", "formula", "data_type", "style_id")

    def __init__(self, row, column, value, formula, data_type, style_id):
        self.row = row
        self.column = column
        self.value = value
        self.formula = formula
        self.data_type = data_type
        self.style_id = style_id


def dict_cells(mix: list[tuple[int, int, str | None]]) -> list[dict]:
    return [dict_cell(r, c, v) for r, c, v in mix]


def sheet_source(name: str, cell_sources: list[dict]) -> dict:
    """A sheet source for ``Finder``: a dict with the four keys."""
    return {"name": name, "sheet_state": "visible", "merge_cells": [], "cells": cell_sources}


def fill_sheet(sheet, mix) -> None:
    """Stores every cell of ``mix`` in a vorka ``Sheet``."""
    cell = sheet.cell
    for r, c, v in mix:
        cell(r, c, v)


def plain_dict(mix) -> dict[tuple[int, int], str | None]:
    """The plain-Python model of the same cells."""
    return {(r, c): v for r, c, v in mix}
