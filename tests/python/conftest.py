"""What the Python tests share: the texts of the module's errors they check
against, the limits of the coordinate types, whether the suite runs against
the sanitizer build (``make test-sanitize``), and builders of the dict cell
and sheet sources that the readable searches and Finder take. Test modules
import these names from here."""

import os

# The OverflowError text for an integer outside the range of its parameter.
OUT_OF_RANGE = "out of range integral type conversion attempted"

# The largest row and column numbers, and the range of rows that covers them all.
MAX_ROW = 2**32 - 1
MAX_COL = 2**16 - 1
ALL_ROWS = (0, MAX_ROW)

# True under the sanitizer build, where timings and sizes differ.
SANITIZE = bool(os.environ.get("VORKA_TEST_SANITIZE"))


def cell_src(row=1, column=1, value=None, data_type="s", formula=None, style_id=None):
    """A dict cell source with the six fields a cell is read from."""
    return {
        "row": row,
        "column": column,
        "value": value,
        "formula": formula,
        "data_type": data_type,
        "style_id": style_id,
    }


def sheet_src(name="S", sheet_state="visible", merge_cells=None, cells=()):
    """A dict sheet source with the four fields a sheet is read from; `cells` is copied into a list."""
    return {"name": name, "sheet_state": sheet_state, "merge_cells": merge_cells, "cells": list(cells)}
