"""vorka: a fast in-memory spreadsheet workbook and cell searches.

The classes and functions live in the native module ``_vorka``; importing it
also registers the submodule ``vorka.readable``.
"""

import _vorka  # noqa: F401
from _vorka import *  # noqa: F401,F403
from _vorka import __all__ as _native_all, __version__, readable  # noqa: F401

__all__ = list(_native_all)
del _native_all
