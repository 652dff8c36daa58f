"""Cell searches: what each operation selects, which cell wins, the order of
list results, pattern and coordinate errors, and argument conversion, through
the module functions (the caller's list order) and the Sheet methods (sorted
or store order over the sheet's own cells)."""

import os
import re
import subprocess
import sys
import time

import _vorka
import pytest
from _vorka import readable
from conftest import ALL_ROWS, OUT_OF_RANGE, cell_src
from hypothesis import given, settings, strategies as st

EXAMPLES = 40 if os.environ.get("VORKA_TEST_SANITIZE") else 200

# The Unicode White_Space set, and characters that look like blanks but are not in it.
WHITE_SPACE = (
    "\t\n\x0b\x0c\r \x85\xa0\u1680" + "".join(map(chr, range(0x2000, 0x200B))) + "\u2028\u2029\u202f\u205f\u3000"
)
NOT_WHITE_SPACE = "\x1c\x1d\x1e\x1f\u200b\u180e\ufeff"


def src(row=1, column=1, value=None, data_type="s", tag=None, formula=None):
    """A cell source whose `tag` lands in the style, so results can be traced back."""
    return cell_src(row, column, value, data_type, formula, style_id=tag)


def tagged(entries):
    """Sources from (row, column, value) triples, tagged with their list position."""
    return [src(r, c, v, tag=str(i)) for i, (r, c, v) in enumerate(entries)]


def tags(result):
    if result is None:
        return None
    if isinstance(result, list):
        return [int(c.style) for c in result]
    return int(result.style)


def coords(cells):
    return [(c.row, c.column) for c in cells]


# ------------------------------------------------------------ text equality


@pytest.mark.parametrize("ws", WHITE_SPACE)
def test_every_white_space_character_is_trimmed_on_both_sides(ws):
    cells = tagged([(1, 1, ws + "Total" + ws * 2), (2, 1, "Total"), (3, 1, "x")])
    assert tags(readable.find_cells_by_str(ws + "Total" + ws, cells)) == [0, 1]
    assert tags(readable.find_cell_by_str("Total", cells)) == 0


@pytest.mark.parametrize("ch", NOT_WHITE_SPACE)
def test_lookalike_blanks_are_not_trimmed(ch):
    # U+001C..U+001F count as blanks for str.isspace but are no Unicode white space.
    cells = tagged([(1, 1, ch + "Total"), (2, 1, "Total" + ch), (3, 1, "Total")])
    assert tags(readable.find_cells_by_str("Total", cells)) == [2]
    assert tags(readable.find_cells_by_str("Total" + ch, cells)) == [1]


@pytest.mark.parametrize(
    "query, texts, expected",
    [
        ("  Total ", ["Total", "Total\t", "total", "To tal", "TOTAL", "Totals"], [0, 1]),
        ("To tal", ["To  tal", "To tal", " To tal\n"], [1, 2]),  # inner blanks stay
        ("", ["x", "", "  ", "\u3000"], [1, 2, 3]),
        ("   ", ["x", "\t", ""], [1, 2]),
        ("Итого", ["итого", "ИТОГО", " Итого "], [2]),
        ("e\u0301", ["\u00e9", "e\u0301"], [1]),  # no normalisation
    ],
    ids=["trim-and-case", "inner-blanks", "empty", "blanks-only", "cyrillic-case", "no-normalisation"],
)
def test_text_equality(query, texts, expected):
    cells = tagged([(i + 1, 1, t) for i, t in enumerate(texts)])
    assert tags(readable.find_cells_by_str(query, cells)) == expected
    assert tags(readable.find_cell_by_str(query, cells)) == (expected[0] if expected else None)


def test_text_equality_uses_the_value_text_form():
    cells = [
        src(1, 1, 5.0, "n", "float"),
        src(2, 1, 5, "n", "int"),
        src(3, 1, True, "b", "bool"),
        src(4, 1, "5", "s", "str"),
        src(5, 1, None, "n", "empty", formula="5"),
    ]
    assert [c.style for c in readable.find_cells_by_str("5", cells)] == ["float", "int", "str"]
    assert [c.style for c in readable.find_cells_by_str("true", cells)] == ["bool"]
    assert readable.find_cells_by_str("True", cells) == []
    # Only the value is looked at: the empty cell's formula "5" does not count.
    assert [c.style for c in readable.find_cells_by_str("", cells)] == ["empty"]


# ------------------------------------------------------------------ patterns


@pytest.mark.parametrize(
    "pattern, texts, expected",
    [
        ("total", ["TOTAL", "Subtotal", "totals", "tot al"], [0, 1, 2]),
        ("^total$", ["Total", "Subtotal", "total\n"], [0]),
        ("итого", ["ИТОГО", "Итого:", "итог"], [0, 1]),
        ("ё", ["Ё", "е"], [0]),
        ("(?-i)Total", ["Total", "TOTAL", "total"], [0]),
        ("(?-i:T)otal", ["TOTAL", "Total", "total"], [0, 1]),
        ("^$", ["", "x", " "], [0]),
        ("^\\w+$", ["Итого", "a b", "x_1"], [0, 2]),
        ("\\p{Cyrillic}", ["Итого", "Total"], [0]),
        ("foo(?=bar)", ["foobar", "foobaz"], [0]),
        ("^(?!x)", ["xa", "ax"], [1]),
        ("(?<=\\$)\\d+", ["$12", "12"], [0]),
        ("(?<!a)b", ["ab", "cb"], [1]),
        ("(\\w)\\1", ["book", "bok"], [0]),
        ("(?<q>['\"]).*\\k<q>", ["'x'", "'x\""], [0]),
        ("^a(?>bc|b)c$", ["abcc", "abc"], [0]),
        ("^(<)?\\w+(?(1)>)$", ["<a>", "a", "<a"], [0, 1]),
        ("^a.*?b$", ["axxb", "axx"], [0]),
    ],
)
def test_pattern_dialect_and_case_folding(pattern, texts, expected):
    cells = tagged([(i + 1, 1, t) for i, t in enumerate(texts)])
    assert tags(readable.find_cells_by_regex(pattern, cells)) == expected
    assert tags(readable.find_cell_by_regex(pattern, cells)) == expected[0]


def test_patterns_see_only_the_value_text():
    cells = [src(1, 1, None, "n", "empty", formula="=SUM(A1)"), src(2, 1, 2.5, "n", "num")]
    assert readable.find_cells_by_regex("sum", cells) == []
    assert [c.style for c in readable.find_cells_by_regex("^2\\.5$", cells)] == ["num"]


def test_runaway_backtracking_counts_as_no_match_and_the_scan_goes_on():
    bad = "a" * 3000 + "b"
    cells = tagged([(1, 1, bad)] * 4 + [(2, 1, "aaa")] + [(3, 1, bad)] * 4)
    started = time.monotonic()
    assert tags(readable.find_cells_by_regex("(a+)+$", cells)) == [4]
    assert tags(readable.find_cell_by_regex("(a+)+$", cells)) == 4
    assert time.monotonic() - started < 20


def test_long_match_well_within_the_step_limit_is_found():
    # Tens of thousands of nested repeats: deep matcher state, but far fewer
    # backtracking steps than the limit, so the text matches.
    text = "ab" * 25000
    assert re.search("^(a|b)*$", text)
    cells = tagged([(1, 1, "abc"), (2, 1, text)])
    assert tags(readable.find_cells_by_regex("^(a|b)*$", cells)) == [1]


REGEX_CALLS = {
    "find_cell_by_regex": lambda p, cells: readable.find_cell_by_regex(p, cells),
    "find_cells_by_regex": lambda p, cells: readable.find_cells_by_regex(p, cells),
    "find_cells_for_cols_by_regex": lambda p, cells: readable.find_cells_for_cols_by_regex(p, 5, cells),
    "find_cells_for_rows_by_regex": lambda p, cells: readable.find_cells_for_rows_by_regex(p, 5, cells),
    "multi-before": lambda p, cells: readable.find_cells_multi_regex(p, "x", cells),
    "multi-after": lambda p, cells: readable.find_cells_multi_regex("x", p, cells),
    "between-before": lambda p, cells: readable.find_cells_between_regex(p, "x", cells),
    "between-after": lambda p, cells: readable.find_cells_between_regex("x", p, cells),
}


@pytest.mark.parametrize("call", REGEX_CALLS.values(), ids=REGEX_CALLS.keys())
@pytest.mark.parametrize("cells", [[], [src(1, 1, "x")]], ids=["empty", "one"])
def test_bad_pattern_raises_with_position_in_prefixed_text(call, cells):
    with pytest.raises(RuntimeError) as exc:
        call("abc(", cells)
    assert str(exc.value).startswith("Parsing error at position 8: ")


@pytest.mark.parametrize("pattern", ["(", "abc(", "a)", "[a", "x{2,1}", "\\", "(?<n>a)(?<n>b)"])
def test_error_positions_are_four_past_the_unprefixed_ones(pattern):
    # A Finder compiles sheet-name patterns without the prefix: same fault, same detail.
    with pytest.raises(RuntimeError) as cell_err:
        readable.find_cells_by_regex(pattern, [])
    with pytest.raises(RuntimeError) as name_err:
        readable.Finder([]).find_sheet_by_regex(pattern)
    found = re.fullmatch(r"Parsing error at position (\d+): (.+)", str(cell_err.value))
    plain = re.fullmatch(r"Parsing error at position (\d+): (.+)", str(name_err.value))
    assert found and plain, (str(cell_err.value), str(name_err.value))
    assert int(found[1]) == int(plain[1]) + 4
    assert found[2] == plain[2]


def compile_error(pattern):
    with pytest.raises(RuntimeError) as err:
        readable.find_cells_by_regex(pattern, [])
    return str(err.value)


def test_before_pattern_is_compiled_first():
    with pytest.raises(RuntimeError) as both:
        readable.find_cells_multi_regex("(", "abc[", [])
    with pytest.raises(RuntimeError) as after:
        readable.find_cells_between_regex("ok", "abc[", [])
    assert str(both.value) == compile_error("(")
    assert str(after.value) == compile_error("abc[")
    assert compile_error("(") != compile_error("abc[")


# -------------------------------------------------- first match and list order


def test_first_match_is_the_lowest_position_and_lists_keep_list_order():
    cells = tagged([(2, 1, "hit"), (1, 1, "hit"), (2, 1, "hit"), (1, 2, "miss")])
    assert tags(readable.find_cell_by_regex("hit", cells)) == 0
    assert tags(readable.find_cells_by_regex("hit", cells)) == [0, 1, 2]
    assert tags(readable.find_cell_by_str("hit", cells)) == 0
    assert tags(readable.find_cell_by_coords(2, 1, cells)) == 0
    assert tags(readable.find_cell_by_letter("A2", cells)) == 0
    assert tags(readable.find_cells_range_rows(1, 1, cells)) == [1, 3]


def test_same_readable_cell_twice_gives_two_new_entries_over_one_record():
    (cell,) = readable.find_cells_range_rows(*ALL_ROWS, [src(3, 2, "v", tag="t")])
    found = readable.find_cells_by_str("v", [cell, cell])
    assert len(found) == 2
    assert found[0] is not found[1] and cell not in found
    assert [(c.row, c.column, c.value, c.style) for c in found] == [(3, 2, "v", "t")] * 2
    assert readable.find_cell_by_str("v", [cell]) is not cell


def test_workbook_cells_are_not_valid_sources():
    sheet = _vorka.Book().add_sheet("S")
    sheet.cell(1, 1, "x")
    with pytest.raises(AttributeError, match="style_id"):
        readable.find_cells_by_str("x", sheet.cells)


# -------------------------------------------------------------- coordinates


def test_coordinate_lookups():
    cells = tagged([(1, 1, "a"), (5, 3, ""), (5, 3, "second"), (0, 0, "zero")])
    assert tags(readable.find_cell_by_coords(5, 3, cells)) == 1
    assert readable.find_cell_by_coords(3, 5, cells) is None
    assert readable.find_value_by_coords(5, 3, cells) == ""
    assert readable.find_value_by_coords(0, 0, cells) == "zero"
    assert readable.find_value_by_coords(9, 9, cells) is None
    assert readable.find_value_by_coords(1, 1, []) is None


LETTERS = [
    ("A1", (1, 1)),
    ("b3", (3, 2)),
    ("$B$3", (3, 2)),
    ("B$3", (3, 2)),
    ("$b3", (3, 2)),
    ("B03", (3, 2)),
    ("B3:C4", (3, 2)),
    ("A1B2", (1, 1)),
    ("b3 ", (3, 2)),
    ("A0", (0, 1)),
    ("Z9", (9, 26)),
    ("aa9", (9, 27)),
    ("ZZ9", (9, 702)),
    ("AAA9", (9, 703)),
    ("XFD1048576", (1048576, 16384)),
    ("ZZZ4294967295", (4294967295, 18278)),
    ("\u00df1", (1, 513)),  # full upper-casing: sharp s reads as SS
    ("\ufb002", (2, 162)),  # the ff ligature reads as FF
]


@pytest.mark.parametrize("letter, expected", LETTERS)
def test_letter_forms(letter, expected):
    cells = tagged([(r, c, "") for r, c in sorted({pair for _, pair in LETTERS})])
    found = readable.find_cell_by_letter(letter, cells)
    assert (found.row, found.column) == expected


def test_letter_first_match_and_no_match():
    cells = tagged([(1, 2, ""), (3, 2, ""), (2, 1, ""), (3, 2, "")])
    assert tags(readable.find_cell_by_letter("B3", cells)) == 1
    assert readable.find_cell_by_letter("A1", cells) is None
    assert readable.find_cell_by_letter("A1", []) is None


@settings(max_examples=EXAMPLES, deadline=None)
@given(row=st.integers(0, 2**32 - 1), col=st.integers(1, 18278), form=st.sampled_from(["plain", "lower", "marked"]))
def test_written_coordinates_read_back(row, col, form):
    text = _vorka.get_letter_coordinate(row, col)
    letters = text.rstrip("0123456789")
    text = {"plain": text, "lower": text.lower(), "marked": f"${letters}${text[len(letters) :]}"}[form]
    cells = tagged([(row, col - 1, ""), (row ^ 1, col, ""), (row, col, "")])
    assert tags(readable.find_cell_by_letter(text, cells)) == 2


@pytest.mark.parametrize(
    "letter", ["B", "3", "", " B3", "ABCD1", "AAAA1", "A-1", "A4294967296", "A99999999999", "$$A1", "1A", "\u00e91"]
)
@pytest.mark.parametrize("cells", [[], [src(3, 2, "x")]], ids=["empty", "one"])
def test_text_that_is_no_coordinate_raises(letter, cells):
    with pytest.raises(ValueError) as exc:
        readable.find_cell_by_letter(letter, cells)
    assert letter in str(exc.value)


# ------------------------------------------------------------------- ranges


def test_ranges_are_inclusive_and_keep_list_order():
    cells = tagged([(5, 2, ""), (3, 9, ""), (4, 1, ""), (3, 3, ""), (6, 4, "")])
    assert tags(readable.find_cells_range_rows(3, 5, cells)) == [0, 1, 2, 3]
    assert tags(readable.find_cells_range_rows(3, 3, cells)) == [1, 3]
    assert tags(readable.find_cells_range_rows(5, 3, cells)) == []
    assert tags(readable.find_cells_range_cols(2, 4, cells)) == [0, 3, 4]
    assert tags(readable.find_cells_range_cols(4, 2, cells)) == []
    assert tags(readable.find_cells_range_cols(0, 65535, cells)) == [0, 1, 2, 3, 4]


def test_bounded_pattern_scans_have_no_lower_bound():
    cells = tagged([(0, 7, "x"), (1, 0, "x"), (2, 2, "y"), (3, 1, "x"), (0, 0, "")])
    assert tags(readable.find_cells_for_cols_by_regex(".*", 0, cells)) == [0, 4]
    assert tags(readable.find_cells_for_cols_by_regex("x", 2, cells)) == [0, 1]
    assert tags(readable.find_cells_for_rows_by_regex("x", 1, cells)) == [1, 3]
    assert tags(readable.find_cells_for_rows_by_regex("^$", 0, cells)) == [4]


# ------------------------------------------------------------------ markers


def rows_of(texts):
    return tagged([(i + 1, 1, t) for i, t in enumerate(texts)])


@pytest.mark.parametrize(
    "texts, expected",
    [
        (["Start", "x", "End", "y", "Start", "z"], [0, 2, 4]),
        (["x", "y"], []),
        (["x", "Start", "y"], [1]),
        (["Start", "Start", "End", "End"], [0, 2]),  # a second start inside is skipped
        (["StartEnd", "x", "End"], [0, 2]),  # both while outside: a start
        (["Start", "StartEnd", "End"], [0, 1]),  # both while inside: an end
        (["End", "Start", "End", "End"], [1, 2]),
    ],
)
def test_marker_scan(texts, expected):
    assert tags(readable.find_cells_multi_regex("start", "end", rows_of(texts))) == expected


@pytest.mark.parametrize(
    "entries, after, expected",
    [
        # rows 1..6: Start x End y Start z
        ([(r, 1, t) for r, t in enumerate(["Start", "x", "End", "y", "Start", "z"], 1)], "end", [0, 1, 2]),
        ([(r, 1, t) for r, t in enumerate(["Start", "x", "End", "y", "Start", "z"], 1)], "nothing", [0, 1, 2, 3, 4, 5]),
        ([(r, 1, t) for r, t in enumerate(["x", "End", "y"], 1)], "end", []),
        # end marker above the start marker
        ([(10, 1, "Start"), (4, 1, "End"), (7, 1, "x")], "end", []),
        # cells listed before the start marker, and every column, count
        (
            [(2, 9, "in"), (1, 1, "Start"), (3, 1, "End"), (4, 1, "out"), (2, 1, "in"), (0, 1, "out")],
            "end",
            [0, 1, 2, 4],
        ),
        # only the first pair counts
        ([(1, 1, "Start"), (2, 1, "End"), (5, 1, "Start"), (6, 1, "End"), (3, 1, "x")], "end", [0, 1]),
        # start and end in one row
        ([(4, 1, "Start"), (4, 2, "End"), (5, 1, "x"), (4, 3, "y")], "end", [0, 1, 3]),
    ],
    ids=["pair", "no-end", "no-start", "end-above-start", "before-and-columns", "first-pair", "same-row"],
)
def test_between_markers(entries, after, expected):
    assert tags(readable.find_cells_between_regex("start", after, tagged(entries))) == expected


# ----------------------------------------------------------- value look-ups


def test_value_lookups_follow_the_cells_not_the_list():
    cells = tagged([(5, 2, "five"), (4, 2, "four"), (3, 2, "three"), (5, 1, "other"), (5, 2, "again"), (3, 2, "")])
    assert readable.find_values_by_col_rows(2, [5, 3, 5], cells) == ["five", "three", "again", ""]
    assert readable.find_values_by_col_rows(2, (3, 5), cells) == ["five", "three", "again", ""]
    assert readable.find_values_by_col_rows(2, [], cells) == []
    assert readable.find_values_by_col_rows(9, [5], cells) == []
    assert readable.find_values_by_row_cols(5, [2, 1, 2], cells) == ["five", "other", "again"]
    assert readable.find_values_by_row_cols(5, range(2, 3), cells) == ["five", "again"]
    assert readable.find_values_by_row_cols(3, [], cells) == []


def test_value_lookups_return_value_texts():
    cells = [src(1, 1, 1.0, "n"), src(1, 2, True, None), src(1, 3, "2024-01-31 10:00:00", None)]
    assert readable.find_values_by_row_cols(1, [1, 2, 3], cells) == ["1", "true", "2024-01-31 10:00:00"]


# --------------------------------------------------------- argument errors


def _arg_error(name, text):
    return TypeError, f"argument '{name}': {text}"


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda: readable.find_cell_by_str("a", ()), *_arg_error("cells", "'tuple' object cannot be cast as 'list'")),
        (
            lambda: readable.find_cells_by_regex("(", ()),
            *_arg_error("cells", "'tuple' object cannot be cast as 'list'"),
        ),
        (
            lambda: readable.find_cells_by_str("a", None),
            *_arg_error("cells", "'NoneType' object cannot be cast as 'list'"),
        ),
        (lambda: readable.find_cell_by_str(5, []), *_arg_error("value", "'int' object cannot be cast as 'str'")),
        (
            lambda: readable.find_cells_by_regex(b"x", ()),
            *_arg_error("regex", "'bytes' object cannot be cast as 'str'"),
        ),
        (
            lambda: readable.find_cells_multi_regex("a", None, []),
            *_arg_error("after_regex", "'NoneType' object cannot be cast as 'str'"),
        ),
        (
            lambda: readable.find_cell_by_coords(1.0, 1, []),
            *_arg_error("row", "'float' object cannot be interpreted as an integer"),
        ),
        (
            lambda: readable.find_cell_by_coords("x", -1, ()),
            *_arg_error("row", "'str' object cannot be interpreted as an integer"),
        ),
        (
            lambda: readable.find_values_by_col_rows(1, 5, []),
            *_arg_error("rows", "'int' object cannot be cast as 'Sequence'"),
        ),
        (
            lambda: readable.find_values_by_row_cols(1, {1: 1}, []),
            *_arg_error("cols", "'dict' object cannot be cast as 'Sequence'"),
        ),
        (lambda: readable.find_cell_by_coords(-1, 1, []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_cell_by_coords(2**32, 1, []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_value_by_coords(1, 65536, []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_cells_range_cols(1, 65536, []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_cells_for_rows_by_regex("(", -1, []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_values_by_row_cols(1, [1, 70000], []), OverflowError, OUT_OF_RANGE),
        (lambda: readable.find_values_by_col_rows(1, [1, -1], ()), OverflowError, OUT_OF_RANGE),
        (
            lambda: readable.find_cell_by_str("a"),
            TypeError,
            "find_cell_by_str() missing 1 required positional argument: 'cells'",
        ),
        (
            lambda: readable.find_cells_range_rows(1, 2, [], []),
            TypeError,
            "find_cells_range_rows() takes 3 positional arguments but 4 were given",
        ),
        (
            lambda: readable.find_cell_by_str("a", [], value="b"),
            TypeError,
            "find_cell_by_str() got multiple values for argument 'value'",
        ),
    ],
)
def test_module_argument_errors(call, exc, message):
    with pytest.raises(exc) as err:
        call()
    assert str(err.value) == message


@pytest.mark.parametrize("rows", ["12", "", "a"])
def test_text_is_not_a_list_of_numbers(rows):
    with pytest.raises(TypeError, match="^argument 'rows': "):
        readable.find_values_by_col_rows(1, rows, [])
    with pytest.raises(TypeError, match="^argument 'cols': "):
        readable.find_values_by_row_cols(1, rows, [])


def test_numbers_beyond_64_bits_get_the_host_overflow():
    with pytest.raises(OverflowError) as err:
        readable.find_cell_by_coords(2**64, 1, [])
    assert str(err.value) != OUT_OF_RANGE
    with pytest.raises(OverflowError):
        readable.find_values_by_col_rows(1, [2**70], [])


def test_integer_like_arguments_and_keywords():
    class Two:
        def __index__(self):
            return 2

    cells = tagged([(1, 1, "a"), (2, 2, "b")])
    assert tags(readable.find_cell_by_coords(True, True, cells)) == 0
    assert tags(readable.find_cell_by_coords(row=Two(), col=Two(), cells=cells)) == 1
    assert readable.find_values_by_col_rows(col=2, rows=[Two()], cells=cells) == ["b"]
    assert tags(readable.find_cells_by_str(cells=cells, value="a")) == [0]


def test_failing_item_fails_the_whole_call():
    cells = [src(1, 1, "x"), {"row": 2}]
    with pytest.raises(KeyError):
        readable.find_cells_by_str("x", cells)


# ----------------------------------------------------------- Sheet methods


SHEET_CELLS = [
    (3, 1, "a"),
    (1, 4, "a"),
    (2, 2, "Start"),
    (1, 1, "b"),
    (5, 2, "End"),
    (4, 3, "a"),
    (2, 7, ""),
    (6, 1, "Start"),
    (7, 2, "tail"),
    (1, 2, "  a "),
]


@pytest.fixture
def book():
    return _vorka.Book()


@pytest.fixture
def sheet(book):
    """A sheet filled in an order that is neither row-major nor column-major."""
    sheet = book.add_sheet("S")
    for row, col, value in SHEET_CELLS:
        sheet.cell(row, col, value)
    return sheet


def sheet_ref(test):
    """Python reference: the matching cells of SHEET_CELLS in (row, column) order."""
    return [(r, c) for r, c, v in sorted(SHEET_CELLS) if test(r, c, v)]


@pytest.mark.parametrize(
    "call, test",
    [
        (lambda s: s.find_cells_by_str("a"), lambda r, c, v: v.strip() == "a"),
        (lambda s: s.find_cells_by_regex("^a$"), lambda r, c, v: v == "a"),
        (lambda s: s.find_cells_by_regex("T"), lambda r, c, v: "t" in v.lower()),
        (lambda s: s.find_cells_range_rows(2, 4), lambda r, c, v: 2 <= r <= 4),
        (lambda s: s.find_cells_range_cols(2, 3), lambda r, c, v: 2 <= c <= 3),
        (lambda s: s.find_cells_for_cols_by_regex("a", 3), lambda r, c, v: r <= 3 and "a" in v.lower()),
        (lambda s: s.find_cells_for_rows_by_regex("", 2), lambda r, c, v: c <= 2),
        (lambda s: s.find_cells_between_regex("start", "end"), lambda r, c, v: 2 <= r <= 5),
        (lambda s: s.find_cells_between_regex("tail", "nothing"), lambda r, c, v: r >= 7),
        (lambda s: s.find_cells_multi_regex("start", "end"), lambda r, c, v: (r, c) in {(2, 2), (5, 2), (6, 1)}),
    ],
)
def test_sheet_list_searches_are_row_major(sheet, call, test):
    assert coords(call(sheet)) == sheet_ref(test)


def test_sheet_single_results_come_from_the_matching_cells(sheet):
    found = sheet.find_cell_by_str("a")
    assert (found.row, found.column) in {(3, 1), (1, 4), (4, 3), (1, 2)}
    found = sheet.find_cell_by_regex("^a$")
    assert (found.row, found.column) in {(3, 1), (1, 4), (4, 3)}
    found = sheet.find_cell_by_letter("d1")
    assert (found.row, found.column, found.value) == (1, 4, "a")
    assert sheet.find_cell_by_str("zz") is None
    assert sheet.find_cell_by_regex("zz") is None
    assert sheet.find_cell_by_letter("A9") is None
    assert sheet.find_value_by_coords(2, 7) == ""
    assert sheet.find_value_by_coords(1, 2) == "  a "
    assert sheet.find_value_by_coords(2, 1) is None


# The store order is whatever the cell map yields, but it must be a function
# of the cells and the order they were written: the same in every run, in
# every process, whatever lies at which address.
STORE_ORDER_SCRIPT = """
import json, os
import _vorka
from _vorka import readable

# Unrelated allocations whose number differs from run to run, so that the
# sheet's tables lie at different addresses each time.
ballast = [bytearray(64 * n) for n in range(os.getpid() % 251)]
sheet = _vorka.Book().add_sheet("S")
for r in range(1, 41):
    for c in range(1, 51):
        sheet.cell(r, c, "Total" if c % 7 == 3 else f"v{r}.{c}")
snapshot = readable.Finder([{"name": "S", "sheet_state": "", "merge_cells": None, "cells": [
    {"row": c.row, "column": c.column, "value": c.value, "formula": None, "data_type": "s", "style_id": None}
    for c in reversed(sheet.cells)]}]).get_sheet_index(0)
print(json.dumps([
    sheet.find_cell_by_str("Total").letter,
    sheet.find_cell_by_regex("^v1").letter,
    snapshot.find_cell_by_str("Total").letter,
    snapshot.find_values_by_row_cols(3, list(range(1, 51))),
    snapshot.find_values_by_col_rows(2, list(range(1, 41))),
]))
"""


def test_store_order_is_the_same_in_every_process():
    prelude = f"import sys\nsys.path[:] = {sys.path!r}\n"
    runs = [
        subprocess.Popen(
            [sys.executable, "-c", prelude + STORE_ORDER_SCRIPT],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for _ in range(5)
    ]
    outputs = []
    for run in runs:
        stdout, stderr = run.communicate(timeout=120)
        assert run.returncode == 0, stderr
        outputs.append(stdout)
    assert len(set(outputs)) == 1, outputs


def test_sheets_written_alike_have_the_same_store_order(book):
    def written(name):
        sheet = book.add_sheet(name)
        for r in range(1, 31):
            for c in range(1, 31):
                sheet.cell(r, c, "x" if (r * c) % 11 == 5 else "")
        return sheet

    sheets = [written(f"S{i}") for i in range(4)] + [book.copy_sheet(book.sheets[0])]
    assert len({sheet.find_cell_by_str("x").letter for sheet in sheets}) == 1
    assert len({sheet.find_cell_by_regex("x").letter for sheet in sheets}) == 1


def test_sheet_errors(sheet):
    with pytest.raises(RuntimeError, match="^Parsing error at position 5: "):
        sheet.find_cells_by_regex("(")
    with pytest.raises(RuntimeError, match="^Parsing error at position 5: "):
        sheet.find_cells_between_regex("(", "[")
    with pytest.raises(ValueError, match="B"):
        sheet.find_cell_by_letter("B")
    with pytest.raises(OverflowError, match=OUT_OF_RANGE):
        sheet.find_cells_range_rows(-1, 2)
    with pytest.raises(TypeError) as err:
        sheet.find_cell_by_str(None)
    assert str(err.value) == "argument 'value': 'NoneType' object cannot be cast as 'str'"
    assert not any(
        hasattr(sheet, n) for n in ("find_cell_by_coords", "find_values_by_col_rows", "find_values_by_row_cols")
    )


def test_sheet_results_are_live_cells(sheet):
    found = sheet.find_cell_by_letter("A3")
    found.value = "changed"
    assert sheet.get_value_cell(3, 1) == "changed"
    first = sheet.find_cells_by_str("a")[0]
    first.set_value_integer(7)
    assert sheet.get_value_cell(first.row, first.column) == "7"
    assert sheet.find_cells_by_str("7")[0].row == first.row


def test_sheet_searches_follow_new_moved_and_deleted_cells(sheet):
    assert coords(sheet.find_cells_by_str("a")) == [(1, 2), (1, 4), (3, 1), (4, 3)]
    sheet.cell(0, 9, "a")
    sheet.cell(3, 0, "a")
    assert coords(sheet.find_cells_by_str("a")) == [(0, 9), (1, 2), (1, 4), (3, 0), (3, 1), (4, 3)]
    sheet.delete_rows(1, 2)  # rows 1 and 2 go, rows below move up by two
    assert coords(sheet.find_cells_by_str("a")) == [(0, 9), (1, 0), (1, 1), (2, 3)]
    sheet.cell(1, 1).value = "b"
    assert coords(sheet.find_cells_by_str("a")) == [(0, 9), (1, 0), (2, 3)]
    assert coords(sheet.find_cells_range_rows(0, 1)) == coords(sheet.cells)[:3]


@pytest.fixture
def edge_sheet(book):
    sheet = book.add_sheet("E")
    for row, col in [
        (2, 3),
        (0, 1),
        (1, 0),
        (1048577, 1),
        (1, 16385),
        (2, 1),
        (1048576, 16384),
        (1, 1),
        (3, 2),
        (1, 2),
    ]:
        sheet.cell(row, col, f"{row}:{col}")
    return sheet


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, [(1, 1), (1, 2), (2, 1), (2, 3), (3, 2), (1048576, 16384)]),
        (
            dict(start_row=None, end_row=None, start_col=None, end_col=None),
            [(1, 1), (1, 2), (2, 1), (2, 3), (3, 2), (1048576, 16384)],
        ),
        (dict(start_row=2, end_row=2), [(2, 1), (2, 3)]),
        (dict(start_col=2, end_col=2), [(1, 2), (3, 2)]),
        (dict(start_row=0, end_row=1, start_col=0), [(0, 1), (1, 0), (1, 1), (1, 2)]),
        (dict(end_row=1, end_col=65535), [(1, 1), (1, 2), (1, 16385)]),
        (dict(start_row=1048576, end_row=2**32 - 1), [(1048576, 16384), (1048577, 1)]),
        (dict(start_row=3, end_row=2), []),
        (dict(start_col=3, end_col=2), []),
    ],
)
def test_get_cells_by_range(edge_sheet, kwargs, expected):
    assert coords(edge_sheet.get_cells_by_range(**kwargs)) == expected


def test_get_cells_by_range_positional_and_errors(edge_sheet):
    assert coords(edge_sheet.get_cells_by_range(2, None, None, 1)) == [(2, 1)]
    with pytest.raises(OverflowError, match=OUT_OF_RANGE):
        edge_sheet.get_cells_by_range(end_col=70000)
    with pytest.raises(TypeError, match="^argument 'start_row': "):
        edge_sheet.get_cells_by_range("1")


# ---------------------------------------------------- differential against Python

ALPHABET = ["", " ", "a", " a", "a\t", "A", "b", "a b", "\x1ca", "\u3000b", "ab"]


def ws_trim(text):
    return text.strip(WHITE_SPACE)


source_cells = st.lists(st.tuples(st.integers(0, 6), st.integers(0, 4), st.sampled_from(ALPHABET)), max_size=25)


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    entries=source_cells,
    query=st.sampled_from(ALPHABET),
    bounds=st.tuples(st.integers(0, 7), st.integers(0, 7)),
    col=st.integers(0, 4),
    rows=st.lists(st.integers(0, 7), max_size=4),
)
def test_module_searches_agree_with_a_python_reference(entries, query, bounds, col, rows):
    cells = tagged(entries)
    wanted = [i for i, (_, _, v) in enumerate(entries) if ws_trim(v) == ws_trim(query)]
    assert tags(readable.find_cells_by_str(query, cells)) == wanted
    assert tags(readable.find_cell_by_str(query, cells)) == (wanted[0] if wanted else None)
    lo, hi = bounds
    assert tags(readable.find_cells_range_rows(lo, hi, cells)) == [
        i for i, (r, _, _) in enumerate(entries) if lo <= r <= hi
    ]
    assert readable.find_values_by_col_rows(col, rows, cells) == [v for r, c, v in entries if c == col and r in rows]
