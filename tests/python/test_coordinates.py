"""Column letters and letter coordinates of cells."""

import os

import _vorka
import pytest
from conftest import MAX_COL, MAX_ROW
from hypothesis import given, settings, strategies as st

EXAMPLES = 50 if os.environ.get("VORKA_TEST_SANITIZE") else 500


def reference_letters(col: int) -> str:
    """Bijective base 26 with A = 1, written independently of the module."""
    letters = ""
    while col:
        col, digit = divmod(col - 1, 26)
        letters = chr(ord("A") + digit) + letters
    return letters


def reference_number(letters: str) -> int:
    number = 0
    for ch in letters:
        number = number * 26 + (ord(ch) - ord("A") + 1)
    return number


@pytest.mark.parametrize(
    "col, letters",
    [
        (0, ""),
        (1, "A"),
        (2, "B"),
        (26, "Z"),
        (27, "AA"),
        (52, "AZ"),
        (53, "BA"),
        (676, "YZ"),
        (677, "ZA"),
        (702, "ZZ"),
        (703, "AAA"),
        (16384, "XFD"),
        (18278, "ZZZ"),
        (18279, "AAAA"),
        (65535, "CRXO"),
    ],
)
def test_column_number_to_letter(col, letters):
    result = _vorka.column_number_to_letter(col)
    assert type(result) is str
    assert result == letters


@pytest.mark.parametrize(
    "row, col, text",
    [
        (1, 1, "A1"),
        (10, 28, "AB10"),
        (7, 0, "7"),
        (0, 1, "A0"),
        (0, 0, "0"),
        (1048576, 16384, "XFD1048576"),
        (100, 18279, "AAAA100"),
        (MAX_ROW, MAX_COL, "CRXO4294967295"),
    ],
)
def test_get_letter_coordinate(row, col, text):
    result = _vorka.get_letter_coordinate(row, col)
    assert type(result) is str
    assert result == text


def test_every_column_matches_the_reference():
    # The whole 16-bit range is small enough to check exhaustively, which
    # covers every carry between letter positions.
    for col in range(MAX_COL + 1):
        letters = _vorka.column_number_to_letter(col)
        assert letters == reference_letters(col), col
        assert reference_number(letters) == col


@settings(max_examples=EXAMPLES, deadline=None)
@given(row=st.integers(0, MAX_ROW), col=st.integers(0, MAX_COL))
def test_letter_coordinate_round_trip(row, col):
    text = _vorka.get_letter_coordinate(row, col)
    assert text == reference_letters(col) + str(row)
    letters = text.rstrip("0123456789")
    assert reference_number(letters) == col
    assert int(text[len(letters) :]) == row
