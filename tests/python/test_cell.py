"""Cell: the value model, its text forms, the setters and methods, and handle behaviour."""

import math
import os
import re
import struct
import sys
from datetime import UTC, datetime, timedelta, timezone

import _vorka
import pytest
from conftest import OUT_OF_RANGE
from hypothesis import example, given, settings, strategies as st

EXAMPLES = 100 if os.environ.get("VORKA_TEST_SANITIZE") else 600

# A number's text form: optional sign, integral part without superfluous
# leading zeros, and a fractional part only when it is not zero.
PLAIN_NUMBER = re.compile(r"-?(0|[1-9][0-9]*)(\.[0-9]*[1-9])?")


@pytest.fixture
def sheet():
    return _vorka.Book().add_sheet("Data")


@pytest.fixture
def cell(sheet):
    return sheet.cell(1, 1)


def kind(cell):
    """The value kind as the is_value_* flags report it."""
    flags = {
        "bool": cell.is_value_bool,
        "integer": cell.is_value_integer,
        "number": cell.is_value_numeric,
        "datetime": cell.is_value_datetime,
        "empty": cell.is_value_empty,
    }
    set_flags = [name for name, on in flags.items() if on]
    assert len(set_flags) <= 1, set_flags
    return set_flags[0] if set_flags else "text"


def snapshot(cell):
    return (cell.value, cell.data_type, cell.formula, cell.style, cell.hidden_value, kind(cell))


def bits(x):
    return struct.pack("<d", x)


def significant_digits(text):
    """The digits of a decimal text without sign, point, exponent, leading and trailing zeros."""
    mantissa = text.lower().split("e")[0]
    return mantissa.lstrip("+-").replace(".", "").strip("0")


def float_error_text(obj):
    """The interpreter's own text for obj where a float is required."""
    with pytest.raises(TypeError) as info:
        math.isnan(obj)
    return str(info.value)


# --- text-to-value conversion -------------------------------------------------

TEXT_TO_VALUE = [
    # booleans: full upper-casing, no trimming
    ("true", "true", "b", "bool"),
    ("True", "true", "b", "bool"),
    ("TRUE", "true", "b", "bool"),
    ("tRuE", "true", "b", "bool"),
    ("FALSE", "false", "b", "bool"),
    ("false", "false", "b", "bool"),
    ("fal\u017fe", "false", "b", "bool"),  # long s upper-cases to S
    (" true", " true", "s", "text"),
    ("true ", "true ", "s", "text"),
    ("truee", "truee", "s", "text"),
    ("1", "1", "n", "integer"),  # no numeric truth values
    # empty
    ("", "", "s", "empty"),
    # integers
    ("42", "42", "n", "integer"),
    ("+42", "42", "n", "integer"),
    ("007", "7", "n", "integer"),
    ("-0", "0", "n", "integer"),
    ("-12", "-12", "n", "integer"),
    ("2147483647", "2147483647", "n", "integer"),
    ("-2147483648", "-2147483648", "n", "integer"),
    ("00000000000000000000012", "12", "n", "integer"),
    # beyond the integer range: numbers
    ("2147483648", "2147483648", "n", "number"),
    ("-2147483649", "-2147483649", "n", "number"),
    ("99999999999999999999999", "100000000000000000000000", "n", "number"),
    # numbers
    ("1.5", "1.5", "n", "number"),
    ("12.0", "12", "n", "number"),
    ("1e3", "1000", "n", "number"),
    ("1E+3", "1000", "n", "number"),
    ("1e21", "1000000000000000000000", "n", "number"),
    ("1e-7", "0.0000001", "n", "number"),
    ("-1.25e-5", "-0.0000125", "n", "number"),
    (".5", "0.5", "n", "number"),
    ("5.", "5", "n", "number"),
    ("+.5e1", "5", "n", "number"),
    ("-0.0", "-0", "n", "number"),
    ("0.1", "0.1", "n", "number"),
    ("NaN", "NaN", "n", "number"),
    ("nAn", "NaN", "n", "number"),
    ("-nan", "NaN", "n", "number"),
    ("inf", "inf", "n", "number"),
    ("-inf", "-inf", "n", "number"),
    ("+Infinity", "inf", "n", "number"),
    ("-INFINITY", "-inf", "n", "number"),
    ("1e400", "inf", "n", "number"),
    ("-1e400", "-inf", "n", "number"),
    ("1e-400", "0", "n", "number"),
    ("-1e-400", "-0", "n", "number"),
    ("1.7976931348623157e308", "17976931348623157" + "0" * 292, "n", "number"),
    ("5e-324", "0." + "0" * 323 + "5", "n", "number"),
    # date-times
    ("2024-01-31 10:00:00", "2024-01-31 10:00:00", "d", "datetime"),
    ("2024-02-29 23:59:59", "2024-02-29 23:59:59", "d", "datetime"),
    ("0001-01-01 00:00:00", "0001-01-01 00:00:00", "d", "datetime"),
    ("9999-12-31 23:59:59", "9999-12-31 23:59:59", "d", "datetime"),
    ("2016-12-31 23:59:60", "2016-12-31 23:59:60", "d", "datetime"),  # leap second
    # texts
    (" 42", " 42", "s", "text"),
    ("42 ", "42 ", "s", "text"),
    ("1,5", "1,5", "s", "text"),
    ("1_000", "1_000", "s", "text"),
    ("abc", "abc", "s", "text"),
    ("0x10", "0x10", "s", "text"),
    (".", ".", "s", "text"),
    ("+", "+", "s", "text"),
    ("-", "-", "s", "text"),
    ("+-1", "+-1", "s", "text"),
    ("--1", "--1", "s", "text"),
    ("1e", "1e", "s", "text"),
    ("1e+", "1e+", "s", "text"),
    ("e5", "e5", "s", "text"),
    (".e5", ".e5", "s", "text"),
    ("1.2.3", "1.2.3", "s", "text"),
    ("infin", "infin", "s", "text"),
    ("inf1", "inf1", "s", "text"),
    ("nan(1)", "nan(1)", "s", "text"),
    ("\uff11\uff12", "\uff11\uff12", "s", "text"),  # full-width digits are not digits here
    ("\u0661", "\u0661", "s", "text"),  # Arabic-Indic digit one
    ("2024-01-31", "2024-01-31", "s", "text"),
    ("2024-01-31T10:00:00", "2024-01-31T10:00:00", "s", "text"),
    ("2024-01-31 10:00:00.5", "2024-01-31 10:00:00.5", "s", "text"),
    ("2024-01-31 10:00:00 ", "2024-01-31 10:00:00 ", "s", "text"),
    ("2023-02-29 10:00:00", "2023-02-29 10:00:00", "s", "text"),
    ("2024-13-01 10:00:00", "2024-13-01 10:00:00", "s", "text"),
    ("2024-04-31 10:00:00", "2024-04-31 10:00:00", "s", "text"),
    ("2024-01-31 24:00:00", "2024-01-31 24:00:00", "s", "text"),
    ("2024-01-31 10:60:00", "2024-01-31 10:60:00", "s", "text"),
    ("2024-01-31 10:00:61", "2024-01-31 10:00:61", "s", "text"),
    ("Привет", "Привет", "s", "text"),
]


@pytest.mark.parametrize("text, value, code, expected_kind", TEXT_TO_VALUE)
def test_text_to_value(cell, text, value, code, expected_kind):
    cell.value = text
    assert (cell.value, cell.data_type, kind(cell)) == (value, code, expected_kind)


def test_boolean_rule_uses_full_unicode_upper_casing(cell):
    mismatches = []
    for cp in range(sys.maxunicode + 1):
        if 0xD800 <= cp <= 0xDFFF:
            continue
        text = "tru" + chr(cp)
        cell.value = text
        if cell.is_value_bool != (text.upper() == "TRUE"):
            mismatches.append(hex(cp))
    assert mismatches == []


def _concat(*parts):
    return st.tuples(*parts).map("".join)


_sign = st.sampled_from(["", "+", "-"])
_digits = st.text("0123456789", min_size=1, max_size=25)
_mantissa = st.one_of(
    _digits, _concat(_digits, st.just(".")), _concat(_digits, st.just("."), _digits), _concat(st.just("."), _digits)
)
_exponent = st.one_of(st.just(""), _concat(st.sampled_from("eE"), _sign, st.text("0123456789", min_size=1, max_size=4)))
_word = st.builds(
    lambda w, mask: "".join(c.upper() if mask >> i & 1 else c for i, c in enumerate(w)),
    st.sampled_from(["inf", "infinity", "nan"]),
    st.integers(0, 255),
)
# Texts of the float syntax: decimal numbers with optional exponent, and the words.
FLOAT_SYNTAX = _concat(_sign, st.one_of(_concat(_mantissa, _exponent), _word))


@settings(max_examples=EXAMPLES, deadline=None)
@given(FLOAT_SYNTAX)
@example("-2147483648")
@example("2147483648")
@example("-0")
@example("0e0")
@example("1" * 400)
def test_number_syntax_parses_like_python(text):
    cell = _vorka.Book().add_sheet("s").cell(1, 1, text)
    if re.fullmatch(r"[+-]?[0-9]+", text) and -(2**31) <= int(text) < 2**31:
        assert cell.is_value_integer
        assert cell.value == str(int(text))
        return
    assert cell.is_value_numeric and cell.data_type == "n"
    expected = float(text)
    if math.isnan(expected):
        assert cell.value == "NaN"
    else:
        assert bits(float(cell.value)) == bits(expected)


finite_floats = st.floats(allow_nan=False, allow_infinity=False)


@settings(max_examples=EXAMPLES, deadline=None)
@given(finite_floats)
@example(0.0)
@example(-0.0)
@example(5e-324)
@example(1.7976931348623157e308)
@example(1e16)
@example(1e21)
@example(1e-7)
@example(123456789012345680.0)
@example(0.1 + 0.2)
def test_number_text_form_is_shortest_plain_round_trip(x):
    cell = _vorka.Book().add_sheet("s").cell(1, 1)
    cell.set_value_number(x)
    s = cell.value
    assert PLAIN_NUMBER.fullmatch(s), s
    assert bits(float(s)) == bits(x)
    assert len(significant_digits(s)) == len(significant_digits(repr(x)))
    # the text form read back through the conversion gives the same float
    cell.value = repr(x)
    assert cell.is_value_numeric
    assert bits(float(cell.value)) == bits(x)


@pytest.mark.parametrize(
    "x, text",
    [
        (0.1 + 0.2, "0.30000000000000004"),
        (float("nan"), "NaN"),
        (-float("nan"), "NaN"),
        (float("inf"), "inf"),
        (float("-inf"), "-inf"),
        (-0.0, "-0"),
        (1.0, "1"),
        (1e23, "100000000000000000000000"),
        (-1e-7, "-0.0000001"),
        (3, "3"),
    ],
)
def test_set_value_number_text_forms(cell, x, text):
    cell.set_value_number(x)
    assert (cell.value, cell.data_type, kind(cell)) == (text, "n", "number")


# --- data-type codes and flags ------------------------------------------------


def test_integer_and_number_are_told_apart(cell):
    cell.value = "12"
    assert (cell.value, cell.data_type, cell.is_value_integer, cell.is_value_numeric) == ("12", "n", True, False)
    cell.value = "12.0"
    assert (cell.value, cell.data_type, cell.is_value_integer, cell.is_value_numeric) == ("12", "n", False, True)


def test_empty_text_value_is_empty_but_text_is_not(cell):
    assert cell.is_value_empty and cell.value == "" and cell.data_type == "s"
    cell.value = "x"
    assert not cell.is_value_empty
    cell.value = ""
    assert cell.is_value_empty


# --- formula ------------------------------------------------------------------


def test_formula_keeps_value_and_value_removes_formula(cell):
    cell.value = "5"
    cell.formula = "=A1+1"
    assert (cell.value, cell.data_type, cell.is_formula, cell.formula) == ("5", "f", True, "=A1+1")
    assert cell.is_value_integer  # the value kind is untouched by the formula
    cell.value = "7"
    assert (cell.value, cell.data_type, cell.is_formula, cell.formula) == ("7", "n", False, None)


def test_empty_formula_text_is_a_formula(cell):
    cell.formula = ""
    assert (cell.formula, cell.data_type, cell.is_formula) == ("", "f", True)


@pytest.mark.parametrize(
    "method, arg, value, code",
    [
        ("set_value_number", 2.5, "2.5", "n"),
        ("set_value_integer", -3, "-3", "n"),
        ("set_value_text", "0630996510285", "0630996510285", "s"),
        ("set_value_text", "TRUE", "TRUE", "s"),
        ("set_value_bool", False, "false", "b"),
        ("set_value_datetime", datetime(2020, 5, 6, 7, 8, 9), "2020-05-06 07:08:09", "d"),
    ],
)
def test_set_value_methods_remove_the_formula(cell, method, arg, value, code):
    cell.formula = "=B2"
    assert getattr(cell, method)(arg) is None
    assert (cell.value, cell.data_type, cell.formula, cell.is_formula) == (value, code, None, False)


def test_style_and_hidden_value_survive_value_changes(cell):
    cell.style = "bold"
    cell.hidden_value = "secret"
    cell.value = "1"
    cell.set_value_bool(True)
    cell.formula = "=1"
    assert (cell.style, cell.hidden_value) == ("bold", "secret")


def test_optional_texts_start_absent_and_store_any_text(cell):
    assert (cell.formula, cell.style, cell.hidden_value) == (None, None, None)
    cell.style = ""
    cell.hidden_value = "Итого ✓"
    assert (cell.style, cell.hidden_value) == ("", "Итого ✓")


# --- set_value_* methods ------------------------------------------------------


class FloatLike:
    def __float__(self):
        return 2.25


class IndexLike:
    def __index__(self):
        return 4


@pytest.mark.parametrize(
    "arg, text",
    [(FloatLike(), "2.25"), (IndexLike(), "4"), (True, "1"), (2**53 + 1, "9007199254740992")],
)
def test_set_value_number_accepts_float_conversions(cell, arg, text):
    cell.set_value_number(value=arg)
    assert (cell.value, kind(cell)) == (text, "number")


@pytest.mark.parametrize("arg", ["1.5", None, [1.0], b"1"])
def test_set_value_number_refuses_non_numbers(cell, arg):
    with pytest.raises(TypeError) as info:
        cell.set_value_number(arg)
    assert str(info.value) == "argument 'value': " + float_error_text(arg)
    assert type(info.value.__cause__) is TypeError


def test_set_value_number_int_too_large_for_float(cell):
    with pytest.raises(OverflowError, match="int too large to convert to float"):
        cell.set_value_number(2**1024)


@pytest.mark.parametrize(
    "arg, text",
    [(-(2**31), "-2147483648"), (2**31 - 1, "2147483647"), (0, "0"), (True, "1"), (IndexLike(), "4")],
)
def test_set_value_integer_stores_signed_32_bit(cell, arg, text):
    cell.set_value_integer(arg)
    assert (cell.value, cell.data_type, kind(cell)) == (text, "n", "integer")


@pytest.mark.parametrize("arg", [2**31, -(2**31) - 1, 2**40])
def test_set_value_integer_out_of_range(cell, arg):
    with pytest.raises(OverflowError, match=f"^{OUT_OF_RANGE}$"):
        cell.set_value_integer(arg)


def test_set_value_integer_beyond_c_long_and_non_integers(cell):
    with pytest.raises(OverflowError) as info:
        cell.set_value_integer(2**70)
    assert str(info.value) != OUT_OF_RANGE
    with pytest.raises(TypeError, match="^argument 'value': 'float' object cannot be interpreted as an integer$"):
        cell.set_value_integer(1.0)


@pytest.mark.parametrize("arg, text", [(True, "true"), (False, "false")])
def test_set_value_bool(cell, arg, text):
    cell.set_value_bool(arg)
    assert (cell.value, cell.data_type, kind(cell)) == (text, "b", "bool")


@pytest.mark.parametrize("arg", [1, 0, None, "true", 1.0])
def test_set_value_bool_accepts_only_the_two_singletons(cell, arg):
    with pytest.raises(TypeError) as info:
        cell.set_value_bool(arg)
    assert str(info.value) == (f"argument 'value': '{type(arg).__qualname__}' object cannot be cast as 'bool'")


class MyDateTime(datetime):
    pass


@pytest.mark.parametrize(
    "dt, text",
    [
        (datetime(2024, 1, 31, 9, 5, 7), "2024-01-31 09:05:07"),
        (datetime(2024, 1, 31, 9, 5, 7, 250000), "2024-01-31 09:05:07.250"),
        (datetime(2024, 1, 31, 9, 5, 7, 123456), "2024-01-31 09:05:07.123456"),
        (datetime(2024, 1, 31, 9, 5, 7, 1000), "2024-01-31 09:05:07.001"),
        (datetime(2024, 1, 31, 9, 5, 7, 100), "2024-01-31 09:05:07.000100"),
        (datetime(2024, 1, 31, 9, 5, 7, 1), "2024-01-31 09:05:07.000001"),
        (datetime(2024, 1, 31, 9, 5, 7, 999999), "2024-01-31 09:05:07.999999"),
        (datetime(1, 1, 1), "0001-01-01 00:00:00"),
        (datetime(9999, 12, 31, 23, 59, 59, 999000), "9999-12-31 23:59:59.999"),
        (datetime(2024, 2, 29, 12, 0, 0, fold=1), "2024-02-29 12:00:00"),
        (MyDateTime(2000, 1, 2, 3, 4, 5), "2000-01-02 03:04:05"),
    ],
)
def test_set_value_datetime(cell, dt, text):
    cell.set_value_datetime(dt)
    assert (cell.value, cell.data_type, kind(cell)) == (text, "d", "datetime")


def test_datetime_set_as_text_and_as_object_agree(sheet):
    a = sheet.cell(1, 1, "2024-01-31 09:05:07")
    b = sheet.cell(1, 2)
    b.set_value_datetime(datetime(2024, 1, 31, 9, 5, 7))
    assert (a.value, a.data_type) == (b.value, b.data_type)


@pytest.mark.parametrize(
    "arg, message",
    [
        (datetime(2024, 1, 1, tzinfo=UTC), "expected a datetime without tzinfo"),
        (datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=3))), "expected a datetime without tzinfo"),
        (datetime(2024, 1, 1).date(), "'date' object cannot be cast as 'datetime'"),
        ("2024-01-01 00:00:00", "'str' object cannot be cast as 'datetime'"),
        (None, "'NoneType' object cannot be cast as 'datetime'"),
    ],
)
def test_set_value_datetime_refusals(cell, arg, message):
    cell.value = "keep"
    with pytest.raises(TypeError) as info:
        cell.set_value_datetime(arg)
    assert str(info.value) == "argument 'value': " + message
    assert (cell.value, cell.data_type) == ("keep", "s")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda c: c.set_value_number(), "Cell.set_value_number() missing 1 required positional argument: 'value'"),
        (lambda c: c.set_value_integer(1, 2), "Cell.set_value_integer() takes 1 positional arguments but 2 were given"),
        (lambda c: c.set_value_bool(val=True), "Cell.set_value_bool() got an unexpected keyword argument 'val'"),
        (
            lambda c: c.set_value_datetime(datetime(2000, 1, 1), value=datetime(2000, 1, 1)),
            "Cell.set_value_datetime() got multiple values for argument 'value'",
        ),
    ],
)
def test_method_argument_matching(cell, call, message):
    with pytest.raises(TypeError) as info:
        call(cell)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "method", ["set_value_number", "set_value_integer", "set_value_text", "set_value_bool", "set_value_datetime"]
)
def test_method_doc_is_signature_only(method):
    fn = getattr(_vorka.Cell, method)
    assert fn.__text_signature__ == "($self, value)"
    assert fn.__doc__ is None


# --- failures leave the record unchanged ------------------------------------


@pytest.mark.parametrize("attr", ["value", "formula", "style", "hidden_value"])
@pytest.mark.parametrize("bad", [None, 5, b"x", ["x"]])
def test_setter_refuses_non_str_and_changes_nothing(cell, attr, bad):
    cell.value = "3"
    cell.formula = "=A2"
    cell.style = "s1"
    cell.hidden_value = "h"
    before = snapshot(cell)
    with pytest.raises(TypeError) as info:
        setattr(cell, attr, bad)
    assert str(info.value) == f"argument 'value': '{type(bad).__qualname__}' object cannot be cast as 'str'"
    assert snapshot(cell) == before


@pytest.mark.parametrize("attr", ["value", "formula", "style", "hidden_value"])
def test_setter_lone_surrogate_raises_encode_error_and_changes_nothing(cell, attr):
    cell.value = "3"
    before = snapshot(cell)
    with pytest.raises(UnicodeEncodeError):
        setattr(cell, attr, "a\ud800")
    assert snapshot(cell) == before


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c: c.set_value_number("1"), TypeError),
        (lambda c: c.set_value_number(2**1024), OverflowError),
        (lambda c: c.set_value_integer(2**31), OverflowError),
        (lambda c: c.set_value_bool(1), TypeError),
        (lambda c: c.set_value_text(7), TypeError),
        (lambda c: c.set_value_text("a\ud800"), UnicodeEncodeError),
        (lambda c: c.set_value_datetime(datetime(2000, 1, 1, tzinfo=UTC)), TypeError),
    ],
)
def test_failed_method_changes_nothing(cell, call, exc):
    cell.value = "abc"
    cell.formula = "=Z1"
    before = snapshot(cell)
    with pytest.raises(exc):
        call(cell)
    assert snapshot(cell) == before


@pytest.mark.parametrize("attr", ["value", "formula", "style", "hidden_value"])
def test_deleting_a_settable_attribute(cell, attr):
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        delattr(cell, attr)


@pytest.mark.parametrize(
    "attr",
    [
        "row",
        "column",
        "letter",
        "data_type",
        "is_formula",
        "is_value_bool",
        "is_value_numeric",
        "is_value_integer",
        "is_value_datetime",
        "is_value_empty",
    ],
)
def test_read_only_attributes(cell, attr):
    with pytest.raises(AttributeError):
        setattr(cell, attr, "x")


def test_no_instance_dict(cell):
    with pytest.raises(AttributeError):
        cell.extra = 1
    assert not hasattr(cell, "__dict__")


# --- class, repr, letter, handles ---------------------------------------------


def test_cell_is_not_constructible_nor_subclassable(cell):
    with pytest.raises(TypeError):
        _vorka.Cell()
    with pytest.raises(TypeError):
        type(cell)()
    with pytest.raises(TypeError):
        type("MyCell", (_vorka.Cell,), {})


@pytest.mark.parametrize(
    "row, col, letter",
    [(7, 2, "B7"), (1, 28, "AB1"), (0, 0, "0"), (10, 0, "10"), (0, 1, "A0"), (4294967295, 65535, "CRXO4294967295")],
)
def test_repr_and_letter(sheet, row, col, letter):
    cell = sheet.cell(row, col)
    assert (cell.row, cell.column, cell.letter) == (row, col, letter)
    assert repr(cell) == f"Cell, Coords: Coordinate {{ row: {row}, column: {col} }}"


def test_handles_alias_the_same_record(sheet):
    a = sheet.cell(3, 4)
    b = sheet.cell(3, 4)
    assert a is not b
    a.value = "1.5"
    assert (b.value, b.data_type) == ("1.5", "n")
    b.formula = "=X"
    b.style = "st"
    b.hidden_value = "hv"
    assert (a.formula, a.data_type, a.style, a.hidden_value) == ("=X", "f", "st", "hv")
    (listed,) = sheet.cells
    listed.set_value_bool(True)
    assert a.value == "true" and sheet.get_value_cell(3, 4) == "true"


def test_getters_return_new_objects(cell):
    cell.value = "a long enough text to avoid interning"
    assert cell.value == cell.value
    assert cell.value is not cell.value
