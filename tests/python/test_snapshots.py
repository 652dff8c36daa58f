"""Python objects read into immutable cell and sheet records: the field read
(dict items or attributes), the conversion of each field, list walking, and
independence from the sources afterwards."""

import math
import sys
from datetime import datetime
from decimal import Decimal

import _vorka
import pytest
from _vorka import readable
from conftest import ALL_ROWS, cell_src, sheet_src

CELL_FIELDS = ("row", "column", "value", "formula", "data_type", "style_id")
SHEET_FIELDS = ("name", "sheet_state", "merge_cells", "cells")


class Obj:
    """A source read through attributes."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


class Logged:
    """Records every attribute looked up; missing fields raise AttributeError."""

    def __init__(self, log, **fields):
        object.__setattr__(self, "_log", log)
        object.__setattr__(self, "_fields", fields)

    def __getattr__(self, name):
        self._log.append(name)
        try:
            return self._fields[name]
        except KeyError:
            raise AttributeError(name) from None


def snap(cells):
    return readable.find_cells_range_rows(*ALL_ROWS, cells)


def snap_one(**fields):
    (cell,) = snap([cell_src(**fields)])
    return cell


def snap_sheet(**fields):
    (sheet,) = readable.Finder([sheet_src(**fields)]).sheets
    return sheet


def facts(cell):
    return (cell.row, cell.column, cell.value, cell.formula, cell.data_type, cell.style)


def kind(cell):
    for name in ("bool", "integer", "numeric", "datetime", "empty"):
        if getattr(cell, "is_value_" + name):
            return name
    return "text"


# ---------------------------------------------------------------- field read


class DictSub(dict):
    pass


class MappingNotDict:
    """A mapping that is not a dict: read through attributes, so it fails."""

    def __init__(self, data):
        self.data = data

    def __getitem__(self, key):
        return self.data[key]

    def keys(self):
        return self.data.keys()


FIELDS = dict(row=1, column=2, value=5, formula="=B1", data_type="n", style_id="st")


@pytest.mark.parametrize("make", [dict, DictSub, lambda **f: Obj(**f)], ids=["dict", "dict-subclass", "object"])
def test_dict_and_object_sources_give_the_same_cell(make):
    (cell,) = snap([make(**FIELDS)])
    assert facts(cell) == (1, 2, "5", "=B1", "n", "st")
    assert cell.is_value_integer


def test_dict_subclass_item_hook_is_used():
    class Doubling(dict):
        def __getitem__(self, key):
            v = super().__getitem__(key)
            return v * 2 if key == "row" else v

    (cell,) = snap([Doubling(cell_src(row=4))])
    assert cell.row == 8


def test_mapping_that_is_not_a_dict_is_read_through_attributes():
    with pytest.raises(AttributeError):
        snap([MappingNotDict(cell_src())])


@pytest.mark.parametrize("missing", range(len(CELL_FIELDS)))
def test_missing_cell_field_stops_reading_at_that_field(missing):
    fields = dict(FIELDS)
    del fields[CELL_FIELDS[missing]]

    with pytest.raises(KeyError) as exc:
        snap([fields])
    assert exc.value.args == (CELL_FIELDS[missing],)

    log = []
    with pytest.raises(AttributeError):
        snap([Logged(log, **fields)])
    assert log == list(CELL_FIELDS[: missing + 1])


@pytest.mark.parametrize("missing", range(len(SHEET_FIELDS)))
def test_missing_sheet_field_stops_reading_at_that_field(missing):
    fields = sheet_src()
    del fields[SHEET_FIELDS[missing]]

    with pytest.raises(KeyError):
        readable.Finder([fields])

    log = []
    with pytest.raises(AttributeError):
        readable.Finder([Logged(log, **fields)])
    assert log == list(SHEET_FIELDS[: missing + 1])


class Boom(Exception):
    pass


def test_exceptions_of_the_source_propagate_unchanged():
    class Prop:
        row = 1

        @property
        def column(self):
            raise Boom("column getter")

    class Items(dict):
        def __getitem__(self, key):
            raise Boom(key)

    with pytest.raises(Boom, match="column getter"):
        snap([Prop()])
    with pytest.raises(Boom, match="^row$"):
        snap([Items()])
    with pytest.raises(Boom, match="^name$"):
        readable.Finder([Items()])


# ---------------------------------------------------------- unsigned forms


@pytest.mark.parametrize(
    "given, row",
    [
        (12, 12),
        ("12", 12),
        ("+12", 12),
        ("0012", 12),
        ("4294967295", 4294967295),
        (2.9, 2),
        (-3.5, 0),
        (1e12, 4294967295),
        (float("inf"), 4294967295),
        (float("-inf"), 0),
        (float("nan"), 0),
        (-1, 4294967295),
        (2**32 + 5, 5),
        (-(2**63), 0),
        (True, 1),
        (False, 0),
        (None, 0),
        ([7], 0),
        (Decimal("7"), 7),  # other objects go through their str() text
        ("-1", 0),
        ("12.0", 0),
        ("1e3", 0),
        (" 12", 0),
        ("12 ", 0),
        ("", 0),
        ("+", 0),
        ("++1", 0),
        ("4294967296", 0),
        ("\u0661\u0662", 0),  # non-ASCII digits
    ],
)
def test_row_conversion(given, row):
    assert snap_one(row=given).row == row


@pytest.mark.parametrize(
    "given, column",
    [
        (70000, 4464),
        (65535.9, 65535),
        (1e12, 65535),
        (-1, 65535),
        ("65535", 65535),
        ("70000", 0),
        ("+7", 7),
    ],
)
def test_column_conversion(given, column):
    assert snap_one(column=given).column == column


class IntSub(int):
    pass


class FloatSub(float):
    pass


class StrSub(str):
    pass


def test_numeric_and_text_subclasses_are_classified_by_their_base():
    cell = snap_one(row=IntSub(3), column=FloatSub(4.7), value=StrSub("x"), data_type=StrSub("s"))
    assert (cell.row, cell.column, cell.value, cell.data_type) == (3, 4, "x", "s")


@pytest.mark.parametrize(
    "field, given",
    [
        ("row", 2**64),
        ("row", [1, 2**63]),
        ("column", -(2**63) - 1),
        ("value", 2**63),
        ("style_id", [[2**70]]),
    ],
)
def test_integers_beyond_64_bits_raise_overflow(field, given):
    with pytest.raises(OverflowError):
        snap_one(**{field: given})


# ------------------------------------------------------- values and codes


@pytest.mark.parametrize(
    "value, data_type, text, expected_kind",
    [
        (5, "n", "5", "integer"),
        (1.0, "n", "1", "integer"),
        (1.0, "s", "1", "text"),
        (1.5, "n", "1.5", "numeric"),
        (0.1 + 0.2, "n", "0.30000000000000004", "numeric"),
        (1e21, "s", "1000000000000000000000", "text"),
        (1e-7, "s", "0.0000001", "text"),
        (float("nan"), "s", "NaN", "text"),
        (float("-inf"), "n", "-inf", "numeric"),
        (2147483648, "n", "2147483648", "numeric"),
        (-(2**63), "s", "-9223372036854775808", "text"),
        (True, "b", "true", "bool"),
        (False, "", "false", "bool"),
        (True, "s", "true", "text"),
        ("TRUE", "S", "true", "bool"),
        ("", "s", "", "text"),
        ("", "n", "", "empty"),
        (None, "s", "", "empty"),
        (None, "n", "", "empty"),
        (" 42", "n", " 42", "text"),
        ("007", "x", "7", "integer"),
        ("007", "s", "007", "text"),
        (datetime(2024, 1, 31, 9, 5, 7), "d", "2024-01-31 09:05:07", "datetime"),
        (datetime(2024, 1, 31, 9, 5, 7, 250000), "d", "2024-01-31 09:05:07.250000", "text"),
        (Decimal("1.50"), "n", "1.5", "numeric"),
        ([1, None, "a"], "n", "[1, , a]", "text"),
        ([[1, 2.5], [], [True, [None]]], "s", "[[1, 2.5], [], [true, []]]", "text"),
        ([], "n", "[]", "text"),
        ((1, "a"), "s", "(1, 'a')", "text"),
        ({"k": 1}, "s", "{'k': 1}", "text"),
    ],
)
def test_value_and_data_type(value, data_type, text, expected_kind):
    cell = snap_one(value=value, data_type=data_type)
    assert (cell.value, cell.data_type, kind(cell)) == (text, data_type, expected_kind)


@pytest.mark.parametrize(
    "data_type, code",
    [(None, ""), ("str", "str"), ("", ""), (1.0, "1"), (False, "false"), ([None, "s"], "[, s]")],
)
def test_data_type_code_is_stored_verbatim(data_type, code):
    cell = snap_one(value="12", data_type=data_type)
    assert cell.data_type == code
    assert cell.is_value_integer  # no code but exactly "s" keeps the text


def test_formula_and_style_keep_absence_and_take_text_forms():
    cell = snap_one(value=3, formula="=A1*2", data_type="f", style_id=7)
    assert (cell.formula, cell.style, cell.value) == ("=A1*2", "7", "3")
    assert cell.is_formula and cell.is_value_integer

    cell = snap_one(formula=None, style_id=None)
    assert (cell.formula, cell.style, cell.is_formula) == (None, None, False)

    cell = snap_one(formula=[None], style_id="", data_type="f")
    assert (cell.formula, cell.style, cell.is_formula) == ("[]", "", True)


# ----------------------------------------------------- text and str() rules


def test_non_ascii_text_round_trips():
    text = "Zeile \u00e9\u20ac \U0001f600 \u4e2d"
    assert snap_one(value=text).value == text


@pytest.mark.parametrize("field", ["value", "data_type", "formula", "style_id", "row"])
def test_lone_surrogate_in_a_str_field_raises(field):
    with pytest.raises(UnicodeEncodeError):
        snap_one(**{field: "a\udc80"})


def test_lone_surrogate_inside_a_list_raises():
    with pytest.raises(UnicodeEncodeError):
        snap_one(value=["ok", "b\ud800"])


class StrResult:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return self.text


def test_str_conversion_replaces_lone_surrogates():
    cell = snap_one(value=StrResult("a\udc80b\ud800"), data_type="s", style_id=StrResult("\udfff"))
    assert cell.value == "a\ufffdb\ufffd"
    assert cell.style == "\ufffd"


class StrRaises:
    def __str__(self):
        raise Boom("no text")


def test_raising_str_fails_the_search_and_the_finder():
    with pytest.raises(Boom, match="no text"):
        snap([cell_src(), cell_src(value=StrRaises())])
    with pytest.raises(Boom, match="no text"):
        readable.Finder([sheet_src(cells=[cell_src(value=StrRaises())])])
    with pytest.raises(Boom, match="no text"):
        readable.Finder([sheet_src(merge_cells=[[1, StrRaises()]])])


def test_list_containing_itself_raises_recursion_error():
    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        snap_one(value=loop)


def test_str_conversion_that_mutates_the_field_list_is_safe():
    value = []

    class Shrinks:
        def __str__(self):
            value.clear()
            return "x"

    value.extend([Shrinks(), "never", "read"])
    assert snap_one(value=value).value == "[x]"


# ------------------------------------------------------------- cell lists


def test_cells_keep_list_order_and_duplicates():
    same = cell_src(row=3, value="a")
    cells = snap([cell_src(row=9, value="z"), same, same, cell_src(row=3, value="b")])
    assert [(c.row, c.value) for c in cells] == [(9, "z"), (3, "a"), (3, "a"), (3, "b")]


def test_list_subclass_is_accepted_and_tuple_is_refused():
    class CellList(list):
        pass

    assert [c.row for c in snap(CellList([cell_src(row=2)]))] == [2]
    with pytest.raises(TypeError, match=r"^argument 'cells': 'tuple' object cannot be cast as 'list'$"):
        snap((cell_src(),))


def test_first_failing_element_fails_the_whole_call():
    with pytest.raises(KeyError):
        snap([cell_src(), {"row": 1}, cell_src()])


class Shrinking:
    """A cell source whose row getter empties the list that holds it."""

    def __init__(self, holder, row):
        self.holder = holder
        self._row = row
        self.column = 1
        self.value = "v"
        self.formula = None
        self.data_type = "s"
        self.style_id = None

    @property
    def row(self):
        self.holder.clear()
        return self._row


def test_list_emptied_during_the_walk_ends_it_after_the_current_element():
    cells = []
    # Only the list refers to the element, so it would be freed mid-read if
    # the walk did not hold it.
    cells.extend([cell_src(row=1), Shrinking(cells, 2), cell_src(row=3)])
    assert [c.row for c in snap(cells)] == [1, 2]


def test_elements_appended_during_the_walk_are_not_visited():
    cells = []

    class Grows(Obj):
        @property
        def row(self):
            cells.append(cell_src(row=99))
            return 5

    cells.append(Grows(column=1, value=None, formula=None, data_type="s", style_id=None))
    assert [c.row for c in snap(cells)] == [5]
    assert len(cells) == 2


def test_readable_cells_passed_back_are_shared():
    first = snap([cell_src(row=4, column=2, value=1.5, formula="=X", data_type="n", style_id="s1")])
    again = snap(first + [cell_src(row=5)])
    assert again[0] is not first[0]
    assert facts(again[0]) == facts(first[0]) == (4, 2, "1.5", "=X", "n", "s1")
    assert again[1].row == 5


def test_cells_of_a_readable_sheet_can_be_searched_again():
    sheet = snap_sheet(cells=[cell_src(row=2, value="b"), cell_src(row=1, value="a")])
    assert [c.value for c in snap(sheet.cells)] == ["a", "b"]


# ------------------------------------------------------------------ sheets


def test_sheet_from_dict_and_from_object():
    cells = [cell_src(row=2, column=1, value="x"), cell_src(row=1, column=3, value=4, data_type="n")]
    for source in (
        sheet_src(name="Data", sheet_state="hidden", cells=cells),
        Obj(name="Data", sheet_state="hidden", merge_cells=None, cells=cells),
    ):
        (sheet,) = readable.Finder([source]).sheets
        assert (sheet.name, sheet.sheet_state, sheet.merge_cells) == ("Data", "hidden", [])
        assert [(c.row, c.column, c.value) for c in sheet.cells] == [(1, 3, "4"), (2, 1, "x")]
        assert (sheet.max_row, sheet.max_column) == (2, 3)


@pytest.mark.parametrize(
    "given, text",
    [(None, ""), ("", ""), (5, "5"), (2.50, "2.5"), (True, "true"), (["a", None], "[a, ]")],
)
def test_sheet_name_and_state_text_forms(given, text):
    sheet = snap_sheet(name=given, sheet_state=given)
    assert (sheet.name, sheet.sheet_state) == (text, text)


@pytest.mark.parametrize(
    "merge_cells, ranges",
    [
        ([[1, 2, 1, 3]], [(1, 2, 1, 3)]),
        ([[1, 2]], [(1, 2, 0, 0)]),
        ([[]], [(0, 0, 0, 0)]),
        ([5], [(5, 0, 0, 0)]),
        (["7", 2.9, None, True], [(7, 0, 0, 0), (2, 0, 0, 0), (0, 0, 0, 0), (1, 0, 0, 0)]),
        ([[1, 2, 70000, 65536]], [(1, 2, 4464, 0)]),
        ([[1, 2, 3, 4, 5, 6]], [(1, 2, 3, 4)]),
        ([[[1], 2, "3", 4.7]], [(0, 2, 3, 4)]),
        ([[-1, 1e12, -1, 1e12]], [(4294967295, 4294967295, 65535, 65535)]),
        ([[1, 1, 1, 1], [2, 3, 4, 5]], [(1, 1, 1, 1), (2, 3, 4, 5)]),
        ([(1, 2, 1, 3), (4, 5, 6, 7)], [(0, 0, 0, 0), (0, 0, 0, 0)]),
        ([], []),
        (None, []),
        ((1, 2, 1, 3), []),
        ("[[1, 2, 1, 3]]", []),
        (7, []),
    ],
)
def test_merge_cells_forms(merge_cells, ranges):
    assert snap_sheet(merge_cells=merge_cells).merge_cells == ranges


def test_merge_cells_elements_are_still_classified():
    with pytest.raises(OverflowError):
        snap_sheet(merge_cells=[[1, 2, 3, 4, 2**64]])


@pytest.mark.parametrize("cells, type_name", [((), "tuple"), (None, "NoneType"), (iter([]), "list_iterator")])
def test_sheet_cells_must_be_a_list(cells, type_name):
    source = sheet_src()
    source["cells"] = cells
    with pytest.raises(TypeError) as exc:
        readable.Finder([source])
    assert str(exc.value) == f"'{type_name}' object cannot be cast as 'list'"


def test_sheet_with_no_cells():
    sheet = snap_sheet(cells=[])
    assert (sheet.cells, sheet.max_row, sheet.max_column) == ([], 0, 0)


def test_duplicate_coordinates_last_one_wins():
    sheet = snap_sheet(
        cells=[
            cell_src(row=1, column=1, value="first"),
            cell_src(row=2, column=1, value="other"),
            cell_src(row="1", column=1.9, value="last"),
        ]
    )
    assert [(c.row, c.column, c.value) for c in sheet.cells] == [(1, 1, "last"), (2, 1, "other")]
    assert repr(sheet).endswith("cells: 2")


def test_readable_and_workbook_cells_inside_a_sheet_source_are_not_shortcut():
    readable_cell = snap_one()
    with pytest.raises(AttributeError, match="style_id"):
        readable.Finder([sheet_src(cells=[readable_cell])])

    book = _vorka.Book()
    book_cell = book.add_sheet("B").cell(1, 1, "x")
    with pytest.raises(AttributeError, match="style_id"):
        readable.Finder([sheet_src(cells=[book_cell])])


def test_sheet_cells_list_emptied_during_the_walk():
    cells = []
    cells.extend([cell_src(row=1), Shrinking(cells, 2), cell_src(row=3)])
    source = sheet_src()
    source["cells"] = cells
    (sheet,) = readable.Finder([source]).sheets
    assert [c.row for c in sheet.cells] == [1, 2]


def test_sheets_keep_order_and_same_names_stay_separate():
    finder = readable.Finder(
        [
            sheet_src(name="A", cells=[cell_src(value="one")]),
            sheet_src(name="B"),
            sheet_src(name="A", cells=[cell_src(value="two")]),
        ]
    )
    assert [s.name for s in finder.sheets] == ["A", "B", "A"]
    assert [[c.value for c in s.cells] for s in finder.sheets] == [["one"], [], ["two"]]


def test_a_failing_sheet_fails_the_finder():
    with pytest.raises(KeyError):
        readable.Finder([sheet_src(), {"name": "broken"}])


def test_sheet_list_shrunk_during_the_walk():
    sheets = []

    class ShrinkingSheet(Obj):
        @property
        def name(self):
            sheets.clear()
            return "mid"

    sheets.extend(
        [sheet_src(name="a"), ShrinkingSheet(sheet_state="", merge_cells=None, cells=[]), sheet_src(name="c")]
    )
    assert [s.name for s in readable.Finder(sheets).sheets] == ["a", "mid"]


# ------------------------------------------------------------ independence


def test_changing_sources_afterwards_changes_nothing():
    cell = cell_src(row=1, column=1, value="before", style_id="st")
    merges = [[1, 1, 1, 2]]
    source = sheet_src(name="S", merge_cells=merges, cells=[cell])
    finder = readable.Finder([source])
    found = snap([cell])

    cell.update(row=8, value="after", style_id="changed")
    merges[0][0] = 50
    merges.append([9, 9, 9, 9])
    source["cells"].append(cell_src(row=2))
    source["name"] = "T"

    (sheet,) = finder.sheets
    assert (sheet.name, sheet.merge_cells) == ("S", [(1, 1, 1, 2)])
    assert [facts(c) for c in sheet.cells] == [(1, 1, "before", None, "s", "st")]
    assert facts(found[0]) == (1, 1, "before", None, "s", "st")


def test_float_text_forms_match_shortest_round_trip():
    for x in (0.1, 123456.789, 5e-324, 1.7976931348623157e308, -0.0):
        text = snap_one(value=x).value
        assert "e" not in text.lower()
        assert float(text) == x and math.copysign(1, float(text)) == math.copysign(1, x)


# ------------------------------------------------------------- long lists
# Long lists of plain dicts and __slots__ objects are read ahead on the worker
# pool; everything they give must be what reading each element alone gives,
# and Python code run by one element must be seen by the elements after it.

LONG = 20_000


class Slotted:
    __slots__ = CELL_FIELDS

    def __init__(self, **fields):
        for name, value in fields.items():
            setattr(self, name, value)


VALUES = [
    0,
    7,
    -1,
    2**31,
    -(2**31) - 1,
    2**62,
    1.0,
    -0.0,
    2.5,
    1e300,
    2**31 + 0.5,
    math.nan,
    math.inf,
    -math.inf,
    True,
    False,
    None,
    "",
    "007",
    "1.50",
    "true",
    "2024-01-31 10:00:00",
    "Итого",
    "€ \U0001f600",
    [1, None, "a"],
    Decimal("1.10"),
    datetime(2024, 5, 6, 7, 8, 9),
]
CODES = ["n", "s", "", "b", "f", "long code"]


def fresh_keys(**fields):
    """A dict whose keys are new strs, not the interned names (as json.loads makes them)."""
    return {k.encode().decode(): v for k, v in fields.items()}


MAKERS = [dict, Slotted, Obj, DictSub, fresh_keys]


def varied_source(i):
    fields = dict(
        row=i + 1,
        column=i % 300,
        value=VALUES[i % len(VALUES)],
        formula=None if i % 5 else "=A1",
        data_type=CODES[i % len(CODES)],
        style_id=None if i % 7 else "st",
    )
    return MAKERS[(i // 3) % len(MAKERS)](**fields)


def plain_source(i):
    make = (dict, Slotted, fresh_keys)[i % 3]
    return make(**cell_src(row=i + 1, value=VALUES[i % len(VALUES)], data_type=CODES[i % 4]))


@pytest.mark.parametrize("make", [plain_source, varied_source], ids=["plain", "varied"])
def test_long_lists_read_like_single_elements(make):
    sources = [make(i) for i in range(LONG)]
    expected = [facts(snap([s])[0]) + (kind(snap([s])[0]),) for s in sources]

    def seen(cells):
        return [facts(c) + (kind(c),) for c in cells]

    assert seen(snap(sources)) == expected
    (sheet,) = readable.Finder([sheet_src(cells=sources)]).sheets
    assert seen(sheet.cells) == expected


def with_deleted_key(**fields):
    d = {"extra": 1, **fields}
    del d["extra"]
    return d


def with_field_reinserted(**fields):
    d = dict(fields)
    value = d.pop("row")
    d["row"] = value
    return d


def with_int_key(**fields):
    return {0: "zero", **fields}


def instance_dict(**fields):
    """An instance's own __dict__: an exact dict whose keys live with the class."""
    return Obj(**fields).__dict__


def with_many_keys(**fields):
    return {**{f"k{i}": i for i in range(400)}, **fields}


def refilled(**fields):
    d = {f"k{i}": i for i in range(40)}
    d.clear()
    d.update(fields)
    return d


@pytest.mark.parametrize(
    "make",
    [with_deleted_key, with_field_reinserted, with_int_key, instance_dict, with_many_keys, refilled],
    ids=lambda f: f.__name__,
)
def test_dicts_of_every_table_shape_read_like_plain_ones(make):
    """Deleted entries, keys of any type, split tables and wide index tables."""
    fields = [cell_src(row=i + 1, value=VALUES[i % len(VALUES)], data_type=CODES[i % 4]) for i in range(LONG)]
    expected = [facts(c) for c in snap([dict(f) for f in fields])]
    assert [facts(c) for c in snap([make(**f) for f in fields])] == expected
    assert facts(snap([make(**fields[1])])[0]) == expected[1]


class Mutator:
    """A value whose str() runs `action` once."""

    def __init__(self, action):
        self.action = action

    def __str__(self):
        self.action()
        return "x"


def later_dict_value(cells, cls):
    cells[15_001]["value"] = "changed"


def later_slot_value(cells, cls):
    cells[15_000].value = "changed"


def slot_made_a_property(cells, cls):
    cls.value = property(lambda self: "changed")


def list_shortened(cells, cls):
    del cells[12_000:]


@pytest.mark.parametrize(
    "mutate", [later_dict_value, later_slot_value, slot_made_a_property, list_shortened], ids=lambda f: f.__name__
)
def test_code_run_by_one_element_is_seen_by_the_later_ones(mutate):
    class Local(Slotted):  # a class of its own, which one case rewrites
        __slots__ = ()

    cells = [(dict if i % 2 else Local)(**cell_src(row=i + 1, value="v")) for i in range(LONG)]
    cells[10_000] = cell_src(row=10_001, value=Mutator(lambda: mutate(cells, Local)))
    found = readable.find_cells_by_regex("^changed$", cells)
    rows = readable.find_cells_range_rows(*ALL_ROWS, cells)
    if mutate is list_shortened:
        assert len(rows) == 12_000 and found == []
    elif mutate is slot_made_a_property:
        assert [c.row for c in found] == [i + 1 for i in range(10_001, LONG) if i % 2 == 0]
    else:
        assert [c.row for c in found] == [15_002 if mutate is later_dict_value else 15_001]


@pytest.mark.parametrize(
    "bad, error",
    [
        (dict(value=2**64), OverflowError),
        (dict(style_id="a\udc80"), UnicodeEncodeError),
        (dict(formula=["ok", "\ud800"]), UnicodeEncodeError),
    ],
    ids=["int-beyond-64-bits", "lone-surrogate", "surrogate-in-list"],
)
@pytest.mark.parametrize("container", [dict, Slotted], ids=["dict", "slots"])
def test_errors_deep_in_long_lists(bad, error, container):
    cells = [container(**cell_src(row=i + 1)) for i in range(LONG)]
    cells[LONG - 5] = container(**{**cell_src(), **bad})
    with pytest.raises(error):
        snap(cells)
    with pytest.raises(error):
        readable.Finder([sheet_src(cells=cells)])


def test_unset_slot_and_missing_key_deep_in_long_lists():
    cells = [Slotted(**cell_src(row=i + 1)) for i in range(LONG)]
    partial = Slotted(**cell_src())
    del partial.style_id
    cells[LONG - 5] = partial
    with pytest.raises(AttributeError, match="style_id"):
        snap(cells)
    cells[LONG - 5] = {k: v for k, v in cell_src().items() if k != "formula"}
    with pytest.raises(KeyError, match="formula"):
        snap(cells)


@pytest.mark.parametrize("count", [1, LONG])
@pytest.mark.parametrize("make", [dict, Slotted, Obj], ids=["dict", "slots", "object"])
def test_reading_leaves_the_callers_strs_as_they_were(count, make):
    # Asking a non-ASCII str for its UTF-8 form would attach a cached copy
    # to it for as long as it lives.
    texts = [f"Итого по разделу {i}" for i in range(count)]
    before = [sys.getsizeof(t) for t in texts]
    cells = [make(**cell_src(row=i + 1, value=t, formula=t, style_id=t)) for i, t in enumerate(texts)]
    assert len(readable.find_cells_by_regex("разделу", cells)) == count
    readable.Finder([sheet_src(cells=cells)])
    assert [sys.getsizeof(t) for t in texts] == before
