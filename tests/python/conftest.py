"""What the Python tests share: the texts of the module's errors they check
against, the limits of the coordinate types, and whether the suite runs
against the sanitizer build (``make test-sanitize``). Test modules import
these names from here."""

import os

# The OverflowError text for an integer outside the range of its parameter.
OUT_OF_RANGE = "out of range integral type conversion attempted"

# The largest row and column numbers, and the range of rows that covers them all.
MAX_ROW = 2**32 - 1
MAX_COL = 2**16 - 1
ALL_ROWS = (0, MAX_ROW)

# True under the sanitizer build, where timings and sizes differ.
SANITIZE = bool(os.environ.get("VORKA_TEST_SANITIZE"))
