"""Argument matching and conversion, seen through the module functions."""

import enum
import operator
import os
from decimal import Decimal
from fractions import Fraction

import _vorka
import pytest
from conftest import OUT_OF_RANGE
from hypothesis import given, settings, strategies as st

C_LONG_OVERFLOW = "Python int too large to convert to C long"
EXAMPLES = 60 if os.environ.get("VORKA_TEST_SANITIZE") else 600

col_letter = _vorka.column_number_to_letter
letter_coord = _vorka.get_letter_coordinate


def interpreter_index_error(obj) -> str:
    """The text the interpreter gives for obj where an integer is required."""
    with pytest.raises(TypeError) as info:
        operator.index(obj)
    return str(info.value)


class Index:
    """An object that is an integer only through __index__."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class IndexRaises:
    def __init__(self, exc):
        self.exc = exc

    def __index__(self):
        raise self.exc


class OnlyInt:
    """__int__ alone does not make an object an integer argument."""

    def __int__(self):
        return 1


class MyInt(int):
    pass


class MyStr(str):
    pass


class Colour(enum.IntEnum):
    RED = 3


# ---------------------------------------------------------------- matching


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: col_letter(), "column_number_to_letter() missing 1 required positional argument: 'col'"),
        (lambda: letter_coord(), "get_letter_coordinate() missing 2 required positional arguments: 'row' and 'col'"),
        (lambda: letter_coord(1), "get_letter_coordinate() missing 1 required positional argument: 'col'"),
        (lambda: letter_coord(col=1), "get_letter_coordinate() missing 1 required positional argument: 'row'"),
        (lambda: col_letter(1, 2), "column_number_to_letter() takes 1 positional arguments but 2 were given"),
        (lambda: letter_coord(1, 2, 3), "get_letter_coordinate() takes 2 positional arguments but 3 were given"),
        (lambda: letter_coord(1, 2, 3, 4), "get_letter_coordinate() takes 2 positional arguments but 4 were given"),
        (lambda: col_letter(column=1), "column_number_to_letter() got an unexpected keyword argument 'column'"),
        (lambda: col_letter(COL=1), "column_number_to_letter() got an unexpected keyword argument 'COL'"),
        (lambda: col_letter(1, ключ=2), "column_number_to_letter() got an unexpected keyword argument 'ключ'"),
        (lambda: letter_coord(1, 2, x=3), "get_letter_coordinate() got an unexpected keyword argument 'x'"),
        (lambda: col_letter(1, col=2), "column_number_to_letter() got multiple values for argument 'col'"),
        (lambda: letter_coord(1, row=1), "get_letter_coordinate() got multiple values for argument 'row'"),
        (lambda: letter_coord(1, 2, col=3), "get_letter_coordinate() got multiple values for argument 'col'"),
    ],
)
def test_matching_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


@pytest.mark.parametrize(
    "fn, args, kwargs, expected",
    [
        (col_letter, (), {"col": 28}, "AB"),
        (letter_coord, (), {"row": 1, "col": 2}, "B1"),
        (letter_coord, (), {"col": 2, "row": 1}, "B1"),
        (letter_coord, (3,), {"col": 2}, "B3"),
    ],
)
def test_keywords_bind_by_name(fn, args, kwargs, expected):
    assert fn(*args, **kwargs) == expected


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: _vorka.version(1), "version() takes no arguments (1 given)"),
        (lambda: _vorka.version(x=1), "version() takes no keyword arguments"),
    ],
)
def test_version_takes_no_arguments(call, message):
    with pytest.raises(TypeError) as info:
        call()
    # The interpreter's own text for argument-less built-ins; newer versions
    # qualify the name with the module.
    assert str(info.value).endswith(message)


# ---------------------------------------------------------------- conversion


@pytest.mark.parametrize(
    "value",
    ["A", MyStr("1"), 1.0, 1.5, None, b"1", Decimal(1), Fraction(1), OnlyInt(), [1], Index("3")],
    ids=lambda v: type(v).__name__,
)
def test_non_integer_gets_argument_error_with_cause(value):
    expected = interpreter_index_error(value)
    with pytest.raises(TypeError) as info:
        col_letter(value)
    err = info.value
    assert str(err) == "argument 'col': " + expected
    assert type(err.__cause__) is TypeError
    assert str(err.__cause__) == expected
    assert err.__suppress_context__


@pytest.mark.parametrize(
    "args, name",
    [
        (("x", 1), "row"),
        ((1, "x"), "col"),
        (("x", "y"), "row"),  # parameters are converted in order
        ((1.5, -1), "row"),  # a TypeError for row comes before col's range
    ],
)
def test_argument_error_names_the_first_failing_parameter(args, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        letter_coord(*args)


def test_type_error_from_index_is_the_cause():
    raised = TypeError("no integer here")
    with pytest.raises(TypeError) as info:
        col_letter(IndexRaises(raised))
    assert str(info.value) == "argument 'col': no integer here"
    assert info.value.__cause__ is raised


@pytest.mark.parametrize("exc", [ValueError("bad"), ZeroDivisionError("zero"), KeyError("k")])
def test_other_errors_from_index_pass_unchanged(exc):
    with pytest.raises(type(exc)) as info:
        col_letter(IndexRaises(exc))
    assert info.value is exc


@pytest.mark.parametrize(
    "call",
    [
        lambda: col_letter(-1),
        lambda: col_letter(65536),
        lambda: col_letter(2**63 - 1),
        lambda: col_letter(-(2**63)),
        lambda: col_letter(Index(-1)),
        lambda: col_letter(Index(70000)),
        lambda: letter_coord(-1, 1),
        lambda: letter_coord(2**32, 1),
        lambda: letter_coord(1, 65536),
        lambda: letter_coord(-1, "x"),  # row fails before col is looked at
    ],
)
def test_out_of_range_has_no_prefix(call):
    with pytest.raises(OverflowError) as info:
        call()
    assert str(info.value) == OUT_OF_RANGE
    assert info.value.__cause__ is None


@pytest.mark.parametrize("value", [2**63, 2**70, -(2**63) - 1, -(2**70), Index(2**70)])
def test_beyond_c_long_is_the_interpreters_overflow(value):
    with pytest.raises(OverflowError) as info:
        col_letter(value)
    assert str(info.value) == C_LONG_OVERFLOW
    assert info.value.__cause__ is None


@pytest.mark.parametrize(
    "value, letters",
    [
        (True, "A"),
        (False, ""),
        (MyInt(28), "AB"),
        (Colour.RED, "C"),
        (Index(28), "AB"),
        (0, ""),
        (65535, "CRXO"),
    ],
    ids=repr,
)
def test_integer_like_values_accepted(value, letters):
    assert col_letter(value) == letters


def test_integer_like_values_accepted_for_rows():
    assert letter_coord(True, True) == "A1"
    assert letter_coord(Index(4294967295), MyInt(1)) == "A4294967295"
    assert letter_coord(row=Colour.RED, col=Index(2)) == "B3"


# ---------------------------------------------------------------- fuzzing


class FuzzError(Exception):
    """Raised by the fuzzing objects' own __index__."""


class FuzzIndex:
    def __init__(self, outcome):
        self.outcome = outcome

    def __index__(self):
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome

    def __repr__(self):
        return f"FuzzIndex({self.outcome!r})"


index_outcomes = st.one_of(
    st.integers(-(2**80), 2**80),
    st.sampled_from([FuzzError("own"), TypeError("own"), ValueError("own"), OverflowError("own")]),
    st.sampled_from(["junk", 1.5, None, b"", object()]),
)

plain_values = st.one_of(
    st.integers(-(2**80), 2**80),
    st.sampled_from([0, 1, 26, 27, 65535, 65536, 2**32 - 1, 2**32, -1]),
    st.booleans(),
    st.floats(allow_nan=True),
    st.text(max_size=8),
    st.binary(max_size=4),
    st.none(),
    st.builds(object),
    st.builds(MyInt, st.integers(-(2**70), 2**70)),
    st.builds(MyStr, st.text(max_size=4)),
    st.builds(Decimal, st.integers()),
)

values = st.one_of(
    plain_values,
    st.builds(FuzzIndex, index_outcomes),
    st.lists(plain_values, max_size=3),
    st.tuples(plain_values),
)

keyword_names = st.one_of(st.sampled_from(["col", "row", "value", "cells", ""]), st.text(max_size=6))

functions = st.sampled_from([col_letter, letter_coord, _vorka.version])


@settings(max_examples=EXAMPLES, deadline=None)
@given(
    fn=functions,
    args=st.lists(values, max_size=4),
    kwargs=st.dictionaries(keyword_names, values, max_size=3),
)
def test_any_call_fails_only_with_documented_errors(fn, args, kwargs):
    try:
        result = fn(*args, **kwargs)
    except (TypeError, OverflowError, ValueError, FuzzError):
        return
    assert type(result) is str
    if fn is _vorka.version:
        assert result == "0.12.3"
