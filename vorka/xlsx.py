"""Reading and writing workbooks as .xlsx files, natively.

``read(source)`` reads an Office Open XML spreadsheet into a ``Book``: the
container is inflated and every part parsed in native code with the
interpreter lock released, the sheets on the worker pool; the result is a
whole book or a ValueError naming the part (and the cell) that is wrong.

``write(book, target, *, styles=None)`` writes a ``Book`` (or the book of a
``Service``) as an Office Open XML spreadsheet that spreadsheet programs
open as it is. The workbook is generated and compressed in native code with
the interpreter lock released; this module checks the arguments and puts
the bytes where they belong.

What is written, by value kind: Text as a string; Number and Integer as
numbers (the shortest text that reads back to the same double); Boolean as
TRUE/FALSE; DateTime as a date serial of the 1900 date system, to the
millisecond, shown with the number format "yyyy-mm-dd hh:mm:ss" unless the
cell's style gives one; Empty cells as empty cell elements. Numbers that are
not finite have no number form in the format: they are written as the
strings "NaN", "inf" and "-inf", the texts ``Cell.value`` shows for them.
Formulas are written without their leading "=" with the cell's value as the
cached result, and the workbook asks to be recalculated on open. Each style
id becomes a named cell style carrying the formats ``styles`` gives it.
``hidden_value`` and the data-type code have no place in the format and are
not written.
"""

from __future__ import annotations

import math
import os
import re
import secrets
from collections.abc import Mapping
from typing import IO, Any, Union

import _vorka

__all__ = ["read", "write"]

_COLOR = re.compile(r"#[0-9A-Fa-f]{6}\Z")
_CONTROL = re.compile(r"[\x00-\x1f\ufffe\uffff]")
_BORDERS = ("thin", "medium", "thick", "dashed", "dotted", "double")
_ALIGNS = ("left", "center", "right", "justify")
_VALIGNS = ("top", "center", "bottom")
# The order of the formats in the tuples the native writer takes.
_TEXTS = ("num_format", "font_name", "font_color", "fill_color", "border_color", "border", "align", "valign")
_FLAGS = ("bold", "italic", "underline", "wrap")
PROPERTIES = frozenset(_TEXTS + _FLAGS + ("font_size",))

Target = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, IO[bytes]]
Source = Union[str, "os.PathLike[str]", "os.PathLike[bytes]", bytes, bytearray, memoryview, IO[bytes]]


def _bad(style_id: str, prop: str, why: str) -> ValueError:
    return ValueError(f"style {style_id!r}: {prop} {why}")


def _text(style_id: str, prop: str, value: object, limit: int) -> str:
    if not isinstance(value, str) or not value:
        raise _bad(style_id, prop, f"must be a non-empty str, not {value!r}")
    if len(value) > limit:
        raise _bad(style_id, prop, f"must be at most {limit} characters long")
    if _CONTROL.search(value):
        raise _bad(style_id, prop, "must not hold control characters")
    return value


def _choice(style_id: str, prop: str, value: object, allowed: tuple[str, ...]) -> str:
    if value not in allowed or not isinstance(value, str):
        raise _bad(style_id, prop, f"must be one of {', '.join(map(repr, allowed))}, not {value!r}")
    return value


def _format_tuple(style_id: str, props: Mapping[str, Any]) -> tuple[Any, ...]:
    values: dict[str, Any] = {}
    for prop, value in props.items():
        if prop not in PROPERTIES:
            known = ", ".join(sorted(PROPERTIES))
            raise ValueError(f"style {style_id!r}: unknown property {prop!r} (known: {known})")
        if prop in _FLAGS:
            if not isinstance(value, bool):
                raise _bad(style_id, prop, f"must be True or False, not {value!r}")
        elif prop == "font_size":
            if isinstance(value, bool) or not isinstance(value, (int, float)):
                raise _bad(style_id, prop, f"must be a number, not {value!r}")
            if not (math.isfinite(value) and 1 <= value <= 409):
                raise _bad(style_id, prop, f"must be from 1 to 409 points, not {value!r}")
            value = float(value)
        elif prop in ("font_color", "fill_color", "border_color"):
            if not isinstance(value, str) or not _COLOR.match(value):
                raise _bad(style_id, prop, f"must be a color '#RRGGBB', not {value!r}")
            value = value[1:].upper()
        elif prop == "num_format":
            value = _text(style_id, prop, value, 255)
        elif prop == "font_name":
            value = _text(style_id, prop, value, 31)
        elif prop == "border":
            value = _choice(style_id, prop, value, _BORDERS)
        elif prop == "align":
            value = _choice(style_id, prop, value, _ALIGNS)
        else:  # valign
            value = _choice(style_id, prop, value, _VALIGNS)
        values[prop] = value
    return (
        style_id,
        *(values.get(p) for p in _TEXTS),
        values.get("font_size"),
        *(values.get(p, False) for p in _FLAGS),
    )


def _checked_styles(styles: Mapping[str, Mapping[str, Any]] | None) -> list[tuple[Any, ...]]:
    if styles is None:
        return []
    if not isinstance(styles, Mapping):
        raise TypeError(f"styles must be a mapping of style ids to formats, not {type(styles).__name__}")
    out = []
    for style_id, props in styles.items():
        if not isinstance(style_id, str):
            raise TypeError(f"style ids must be str, not {type(style_id).__name__}")
        if not isinstance(props, Mapping):
            raise TypeError(f"style {style_id!r}: the formats must be a mapping, not {type(props).__name__}")
        out.append(_format_tuple(style_id, props))
    return out


def _write_path(path: str | bytes, book: _vorka.Book | _vorka.Service, formats: list[tuple[Any, ...]]) -> None:
    # Written to a new file beside the target and renamed over it once
    # complete, so the target is never left half-written; the new file gets
    # the permissions the process's umask gives any new file. The native
    # writer checks and generates the whole workbook before it asks for the
    # new file, so a book the format cannot hold touches nothing on disk.
    path_str = os.fsdecode(path)
    directory, name = os.path.split(os.path.abspath(path_str))
    temp: str | None = None
    fd = -1

    def open_new() -> int:
        nonlocal temp, fd
        while True:
            candidate = os.path.join(directory, f".{name}.{secrets.token_hex(6)}.tmp")
            try:
                fd = os.open(candidate, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
            except FileExistsError:
                continue
            temp = candidate
            return fd

    try:
        _vorka._xlsx_write_fd(book, formats, open_new)
        # The descriptor is gone once close is called, even when it fails.
        closing, fd = fd, -1
        os.close(closing)
        os.replace(temp, path_str)  # type: ignore[arg-type]
    except BaseException:
        if fd >= 0:
            os.close(fd)
        if temp is not None:
            try:
                os.unlink(temp)
            except OSError:
                pass
        raise


def _write_stream(stream: IO[bytes], data: bytes) -> None:
    view = memoryview(data)
    while view:
        written = stream.write(view)
        # Raw streams may take less than they are given.
        if written is None or written >= len(view):
            break
        view = view[written:]


def write(
    book: _vorka.Book | _vorka.Service, target: Target, *, styles: Mapping[str, Mapping[str, Any]] | None = None
) -> None:
    """Writes ``book`` as an .xlsx workbook to ``target``.

    ``target`` is a path (``str``, ``bytes`` or ``os.PathLike``) or a binary
    file object with ``write()``. ``styles`` maps style ids to formats:
    ``num_format``, ``font_name`` (str); ``bold``, ``italic``,
    ``underline``, ``wrap`` (bool); ``font_size`` (points); ``font_color``,
    ``fill_color``, ``border_color`` ("#RRGGBB"); ``border`` (thin, medium,
    thick, dashed, dotted, double); ``align`` (left, center, right,
    justify); ``valign`` (top, center, bottom).

    Raises TypeError for a ``book`` that is not a Book or Service, or a
    target that is neither a path nor writable; ValueError for a style
    property that is unknown or has a bad value, and for anything in the
    book that the format cannot hold (the message names the sheet and the
    cell or range). On any error nothing is written: a target path is left
    as it was. OSError from the file system passes through.
    """
    if not isinstance(book, (_vorka.Book, _vorka.Service)):
        raise TypeError(f"book must be a vorka.Book or a vorka.Service, not {type(book).__name__}")
    is_path = isinstance(target, (str, bytes, os.PathLike))
    if not is_path and not callable(getattr(target, "write", None)):
        raise TypeError(f"target must be a path or a binary file object with write(), not {type(target).__name__}")
    formats = _checked_styles(styles)
    if is_path:
        _write_path(os.fspath(target), book, formats)  # type: ignore[arg-type]
    else:
        _write_stream(target, _vorka._xlsx_bytes(book, formats))  # type: ignore[arg-type]


def read(source: Source) -> _vorka.Book:
    """Reads the .xlsx workbook ``source`` into a new ``Book``.

    ``source`` is a path (``str`` or ``os.PathLike``), the file's bytes
    (``bytes``, ``bytearray``, ``memoryview``), or a binary file object with
    ``read()``. Values are stored by their cell type, never converted from
    text: a string "007" stays the Text "007".

    Raises TypeError for a source of another kind; ValueError for a file
    that is not a readable .xlsx workbook (not a ZIP file, truncated or
    damaged, encrypted, legacy .xls, binary .xlsb, missing parts, malformed
    XML, DOCTYPE or entity declarations, references outside the grid,
    decompression limits exceeded), naming the part and the cell where there
    is one. OSError from the file system passes through.
    """
    if isinstance(source, bytes):
        data = source
    elif isinstance(source, (bytearray, memoryview)):
        # A private copy: the native reader runs without the interpreter
        # lock and must not see the buffer change under it.
        data = bytes(source)
    elif isinstance(source, (str, os.PathLike)):
        with open(os.fspath(source), "rb") as f:
            data = f.read()
    elif callable(getattr(source, "read", None)):
        data = source.read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"source.read() must return bytes, not {type(data).__name__}")
        data = bytes(data)
    else:
        raise TypeError(
            f"source must be a path, bytes or a binary file object with read(), not {type(source).__name__}"
        )
    return _vorka._xlsx_read(data)
