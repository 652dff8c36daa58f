"""Column letters and letter coordinates against the Python call floor: a C
built-in taking the same number of integer arguments.

chr(65) returns a cached one-character string, so it carries no allocation;
the extra row against chr(0x4E00), which builds a new string each call,
separates the cost of the call from the cost of the result string."""

import _vorka
from common import Case, Row


def rows() -> list[Row]:
    ns = {
        "column_number_to_letter": _vorka.column_number_to_letter,
        "get_letter_coordinate": _vorka.get_letter_coordinate,
        "col": 28,
        "row": 12345,
        "i": 65,
        "j": 0x4E00,
        "a": 12345,
        "b": 28,
    }
    return [
        Row(
            Case("column_number_to_letter(col)", "column_number_to_letter(col)", namespace=ns),
            Case("chr(i)", "chr(i)", namespace=ns),
        ),
        Row(
            Case("column_number_to_letter(col)", "column_number_to_letter(col)", namespace=ns),
            Case("chr(j), new str", "chr(j)", namespace=ns),
        ),
        Row(
            Case("get_letter_coordinate(row, col)", "get_letter_coordinate(row, col)", namespace=ns),
            Case("divmod(a, b)", "divmod(a, b)", namespace=ns),
            headline="get_letter_coordinate(row, col)",
            versus="divmod(a, b), a builtin call",
        ),
    ]
