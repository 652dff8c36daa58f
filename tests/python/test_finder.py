"""Finder: construction from sheet-like objects, and finding sheets by
position, name, pattern and name lists."""

import gc
import subprocess
import sys
import textwrap

import pytest
from _vorka import readable
from conftest import OUT_OF_RANGE, cell_src, sheet_src


class Obj:
    def __init__(self, **fields):
        self.__dict__.update(fields)


# Sheets here carry their position in the source list as their sheet state;
# this reads the positions back from what a search returns.
def positions(sheets):
    if sheets is None:
        return None
    if isinstance(sheets, list):
        return [int(s.sheet_state) for s in sheets]
    return int(sheets.sheet_state)


class NameSeq:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self._items = items

    def __len__(self):
        return len(self._items)

    def __getitem__(self, i):
        return self._items[i]


@pytest.fixture
def finder():
    return readable.Finder([sheet_src("Data", "0"), sheet_src("data", "1"), sheet_src("Data", "2")])


# --------------------------------------------------------------- the basics


def test_repr_and_sheets(finder):
    assert repr(finder) == "Finder, sheets: 3"
    sheets = finder.sheets
    assert [(s.name, s.sheet_state) for s in sheets] == [("Data", "0"), ("data", "1"), ("Data", "2")]
    assert all(type(s) is readable.ReadableSheet for s in sheets)
    assert sheets[0] is not finder.sheets[0]
    assert finder.get_sheet_index(0) is not finder.get_sheet_index(0)


def test_empty_finder():
    finder = readable.Finder([])
    assert repr(finder) == "Finder, sheets: 0"
    assert finder.sheets == []
    assert [finder.get_sheet_index(0), finder.find_sheet_by_name(""), finder.find_sheet_by_regex("")] == [None] * 3
    assert finder.get_sheets_with_names([""]) == finder.get_sheets_without_names([]) == []


@pytest.mark.parametrize(
    "idx, expected",
    [(0, 0), (2, 2), (True, 1), (3, None), (-1, None), (-3, None), (2**31 - 1, None), (-(2**31), None)],
)
def test_get_sheet_index(finder, idx, expected):
    assert positions(finder.get_sheet_index(idx)) == expected
    assert positions(finder.get_sheet_index(idx=idx)) == expected


@pytest.mark.parametrize(
    "idx, exc, message",
    [
        (2**31, OverflowError, OUT_OF_RANGE),
        (-(2**31) - 1, OverflowError, OUT_OF_RANGE),
        ("0", TypeError, "argument 'idx': 'str' object cannot be interpreted as an integer"),
        (0.0, TypeError, "argument 'idx': 'float' object cannot be interpreted as an integer"),
    ],
)
def test_get_sheet_index_errors(finder, idx, exc, message):
    with pytest.raises(exc) as err:
        finder.get_sheet_index(idx)
    assert str(err.value) == message


# ----------------------------------------------------------- name and pattern


@pytest.mark.parametrize(
    "name, expected", [("Data", 0), ("data", 1), ("DATA", None), ("Data ", None), (" Data", None), ("", None)]
)
def test_find_sheet_by_name_is_exact(finder, name, expected):
    assert positions(finder.find_sheet_by_name(name)) == expected


def test_find_sheet_by_name_takes_the_empty_name():
    finder = readable.Finder([sheet_src("x", "0"), sheet_src("", "1"), sheet_src("", "2")])
    assert positions(finder.find_sheet_by_name("")) == 1
    assert positions(finder.find_sheet_by_name(name="x")) == 0


@pytest.mark.parametrize(
    "pattern, expected",
    [
        ("a$", 0),
        ("^d", 1),
        ("(?i)^d", 0),
        ("^D", 0),
        ("DATA", None),
        ("(?i)DATA", 0),
        ("", 0),
        ("^data$", 1),
        ("t", 0),
        ("^.at", 0),
        ("x|^d", 1),
    ],
)
def test_find_sheet_by_regex_is_case_sensitive_without_a_flag(finder, pattern, expected):
    assert positions(finder.find_sheet_by_regex(pattern)) == expected


def test_find_sheet_by_regex_matches_unicode_names():
    finder = readable.Finder([sheet_src("Итоги", "0"), sheet_src("итоги 2024", "1")])
    assert positions(finder.find_sheet_by_regex("^и")) == 1
    assert positions(finder.find_sheet_by_regex("(?i)^И.*\\d$")) == 1
    assert positions(finder.find_sheet_by_regex("^\\w+$")) == 0


@pytest.mark.parametrize("pattern, position", [("(", 1), ("abc(", 4), ("[x", 2), ("a)", 1)])
@pytest.mark.parametrize("sources", [[], [sheet_src("a", "")]], ids=["empty", "one"])
def test_pattern_errors_count_in_the_callers_text(sources, pattern, position):
    with pytest.raises(RuntimeError) as err:
        readable.Finder(sources).find_sheet_by_regex(pattern)
    assert str(err.value).startswith(f"Parsing error at position {position}: ")


def test_runaway_backtracking_on_a_name_counts_as_no_match():
    finder = readable.Finder([sheet_src("a" * 40 + "b", "0"), sheet_src("aa", "1")])
    assert positions(finder.find_sheet_by_regex("^(a+)+$")) == 1


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda f: f.find_sheet_by_name(1), "argument 'name': 'int' object cannot be cast as 'str'"),
        (lambda f: f.find_sheet_by_regex(None), "argument 'pattern': 'NoneType' object cannot be cast as 'str'"),
        (
            lambda f: f.find_sheet_by_regex(regex="x"),
            "Finder.find_sheet_by_regex() got an unexpected keyword argument 'regex'",
        ),
        (
            lambda f: f.find_sheet_by_name(),
            "Finder.find_sheet_by_name() missing 1 required positional argument: 'name'",
        ),
    ],
)
def test_name_and_pattern_argument_errors(finder, call, message):
    with pytest.raises(TypeError) as err:
        call(finder)
    assert str(err.value) == message


# --------------------------------------------------------------- name lists


@pytest.mark.parametrize(
    "names, with_names, without_names",
    [
        (["Data"], [0, 2], [1]),
        ([], [], [0, 1, 2]),
        (("data", "Data", "data"), [0, 1, 2], []),
        (["DATA", "Data "], [], [0, 1, 2]),
        (["data"], [1], [0, 2]),
        (NameSeq(["data"]), [1], [0, 2]),
    ],
    ids=["one-name", "empty", "tuple-repeats", "no-match", "lower", "sequence-object"],
)
def test_sheets_with_and_without_names(finder, names, with_names, without_names):
    assert positions(finder.get_sheets_with_names(names)) == with_names
    assert positions(finder.get_sheets_without_names(name_list=names)) == without_names


@pytest.mark.parametrize(
    "names, message",
    [
        ("Data", None),
        ([1], "argument 'name_list': 'int' object cannot be cast as 'str'"),
        (["Data", None], "argument 'name_list': 'NoneType' object cannot be cast as 'str'"),
        (5, "argument 'name_list': 'int' object cannot be cast as 'Sequence'"),
        (None, "argument 'name_list': 'NoneType' object cannot be cast as 'Sequence'"),
        ({"Data": 1}, "argument 'name_list': 'dict' object cannot be cast as 'Sequence'"),
    ],
    ids=["str", "int-element", "none-element", "int", "none", "dict"],
)
@pytest.mark.parametrize("method", ["get_sheets_with_names", "get_sheets_without_names"])
def test_name_list_errors(finder, method, names, message):
    with pytest.raises(TypeError) as err:
        getattr(finder, method)(names)
    if message is None:
        assert str(err.value).startswith("argument 'name_list': ")
    else:
        assert str(err.value) == message


def test_many_sheets_keep_position_order_and_the_lowest_position_wins():
    # Enough sheets for the name searches to be split between workers.
    count = 20000
    names = [f"s{i % 97}" for i in range(count)]
    names[15000] = names[19990] = "target"
    finder = readable.Finder([sheet_src(n, str(i)) for i, n in enumerate(names)])
    assert positions(finder.find_sheet_by_name("target")) == 15000
    assert positions(finder.find_sheet_by_name("s5")) == 5
    assert positions(finder.find_sheet_by_regex("^tar")) == 15000
    assert positions(finder.find_sheet_by_regex("^s9\\d$")) == 90
    assert positions(finder.get_sheets_with_names(["target", "s3"])) == [
        i for i, n in enumerate(names) if n in ("target", "s3")
    ]
    without = positions(finder.get_sheets_without_names(["s1", "s2", "target"]))
    assert without == [i for i, n in enumerate(names) if n not in ("s1", "s2", "target")]


def test_name_lists_do_not_compare_every_sheet_with_every_name():
    # 100,000 sheets by 200,000 names: comparing every pair takes about a
    # minute here, one look-up per sheet well under a second. Run in a child
    # with a timeout far above the second, so the suite never hangs.
    script = textwrap.dedent("""
        from vorka import readable
        finder = readable.Finder([{"name": f"sheet {i}", "sheet_state": "", "merge_cells": None, "cells": []}
                                  for i in range(100_000)])
        names = [f"name {i}" for i in range(200_000)] + ["sheet 7"]
        print(len(finder.get_sheets_with_names(names)), len(finder.get_sheets_without_names(names)))
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "99999"]


# ------------------------------------------------------------- construction


@pytest.mark.parametrize("build", [readable.Finder, readable.create_finder], ids=["Finder", "create_finder"])
@pytest.mark.parametrize(
    "sheets, message",
    [
        ((), "argument 'sheets': 'tuple' object cannot be cast as 'list'"),
        (None, "argument 'sheets': 'NoneType' object cannot be cast as 'list'"),
        (sheet_src("x", ""), "argument 'sheets': 'dict' object cannot be cast as 'list'"),
    ],
    ids=["tuple", "none", "dict"],
)
def test_sheets_must_be_a_list(build, sheets, message):
    with pytest.raises(TypeError) as err:
        build(sheets)
    assert str(err.value) == message


@pytest.mark.parametrize("build", [readable.Finder, readable.create_finder], ids=["Finder", "create_finder"])
@pytest.mark.parametrize(
    "bad, exc",
    [
        (Obj(name="B", sheet_state="", merge_cells=None), AttributeError),
        ({"name": "B", "sheet_state": "", "merge_cells": None}, KeyError),
        (sheet_src("B", "", cells=[cell_src(1, 1, "x"), {"row": 1}]), KeyError),
        ({"name": "B", "sheet_state": "", "merge_cells": None, "cells": (cell_src(1, 1, "x"),)}, TypeError),
    ],
    ids=["object-without-cells", "dict-without-cells", "bad-cell", "cells-tuple"],
)
def test_failed_construction_leaves_no_finder(build, bad, exc):
    sources = [sheet_src("A", "", cells=[cell_src(1, 1, "a")]), bad, sheet_src("C", "")]
    gc.collect()
    finders = sys.getrefcount(readable.Finder)
    with pytest.raises(exc) as err:
        build(sources)
    if exc is AttributeError:
        assert "cells" in str(err.value)
    if exc is KeyError and "cells" not in bad:
        assert err.value.args == ("cells",)
    del err
    gc.collect()
    after = sys.getrefcount(readable.Finder)  # every Finder object holds its type
    assert after == finders


def test_keyword_and_list_subclass():
    class Sheets(list):
        pass

    finder = readable.Finder(sheets=Sheets([sheet_src("A", "0")]))
    assert positions(finder.sheets) == [0]
    assert positions(readable.create_finder(sheets=Sheets([sheet_src("A", "0")])).sheets) == [0]


def test_create_finder_equals_finder():
    sources = [
        sheet_src(
            "One",
            "visible",
            merge_cells=[[1, 2, 1, 3]],
            cells=[cell_src(2, 1, "x"), cell_src(1, 3, "4"), cell_src(2, 1, "later")],
        ),
        Obj(name="Two", sheet_state="hidden", merge_cells=None, cells=[cell_src(5, 5, "")]),
        sheet_src("One", ""),
    ]

    def dump(finder):
        return [
            (
                s.name,
                s.sheet_state,
                s.merge_cells,
                s.max_row,
                s.max_column,
                [(c.row, c.column, c.value, c.data_type, c.formula, c.style) for c in s.cells],
            )
            for s in finder.sheets
        ]

    made, created = readable.Finder(sources), readable.create_finder(sources)
    assert type(created) is readable.Finder
    assert repr(created) == repr(made) == "Finder, sheets: 3"
    assert dump(created) == dump(made)
    assert dump(made)[0][5] == [(1, 3, "4", "s", None, None), (2, 1, "later", "s", None, None)]
    assert [s.sheet_state for s in created.get_sheets_with_names(["One"])] == ["visible", ""]


def test_sheets_outlive_the_finder_and_ignore_later_source_changes():
    cells = [cell_src(1, 1, "total"), cell_src(2, 1, "x")]
    source = sheet_src("Data", "0", cells=cells)
    finder = readable.create_finder([source, sheet_src("Other", "1")])
    sheet = finder.find_sheet_by_name("Data")

    source["name"] = "Renamed"
    cells[0]["value"] = "changed"
    cells.append(cell_src(3, 1, "total"))
    assert positions(finder.find_sheet_by_name("Data")) == 0
    assert finder.find_sheet_by_name("Renamed") is None
    assert positions(finder.get_sheets_without_names(["Renamed"])) == [0, 1]

    del finder
    gc.collect()
    assert sheet.name == "Data"
    assert [(c.row, c.value) for c in sheet.find_cells_by_regex("total")] == [(1, "total")]
    assert sheet.find_value_by_coords(1, 1) == "total"
    assert repr(sheet) == "ReadableSheet (Data) cells: 2"


# ---------------------------------------------------------------- the class


def test_finder_class():
    assert readable.Finder.__text_signature__ == "(sheets)"
    assert readable.Finder.__module__ == "vorka.readable"
    with pytest.raises(TypeError):
        type("Sub", (readable.Finder,), {})
    with pytest.raises(TypeError) as err:
        readable.Finder()
    assert str(err.value).endswith("missing 1 required positional argument: 'sheets'")


def test_finder_has_no_setters(finder):
    with pytest.raises(AttributeError):
        finder.sheets = []
    with pytest.raises(AttributeError):
        del finder.sheets
    with pytest.raises(AttributeError):
        finder.extra = 1
    assert repr(finder) == "Finder, sheets: 3"
