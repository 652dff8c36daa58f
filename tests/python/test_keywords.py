"""Every function and method called with each of its arguments by keyword,
under the names its ``__text_signature__`` shows: a parameter renamed in one
place but not the other fails here, whatever the call would do with the
values."""

import inspect

import _vorka
import pytest
from _vorka import readable
from conftest import cell_src, sheet_src

# A value of the right kind for each parameter name, where one kind serves
# every method that has the name.
VALUES = {
    "row": 1,
    "col": 1,
    "row_num": 1,
    "col_num": 1,
    "start_row": 1,
    "end_row": 3,
    "start_col": 1,
    "end_col": 2,
    "row_stop": 3,
    "col_stop": 2,
    "rows": [1, 2],
    "cols": [1, 2],
    "idx": 0,
    "amount": 1,
    "letter": "B2",
    "regex": "label",
    "pattern": "F",
    "before_regex": "label1",
    "after_regex": "label3",
    "name": "Extra",
    "name_list": ["F"],
    "sheet_state": "visible",
    "state": "visible",
    "author": "me",
    "text": "note",
    "conn_db": "conn",
}


def objects():
    book = _vorka.Book()
    sheet = book.add_sheet("Data")
    for r in range(1, 4):
        sheet.cell(r, 1, f"label{r}")
        sheet.cell(r, 2, str(r))
    sheet.add_comment(1, 1, "note", "me")
    finder = readable.Finder([sheet_src("F", cells=[cell_src(1, 1, "f")])])
    service = _vorka.Service("conn")
    service._add_sheet("S")
    return {
        "Book": book,
        "Sheet": sheet,
        "Cell": sheet.cell(2, 2),
        "Comment": sheet.comments[0],
        "Service": service,
        "Finder": finder,
        "ReadableSheet": finder.sheets[0],
        "ReadableCell": finder.sheets[0].cells[0],
    }


def split_signature(f):
    """(positional-only names, other names) from the text signature."""
    params = [p.strip() for p in f.__text_signature__.strip("()").split(",") if p.strip()]
    params = [p for p in params if p != "$self" and not p.startswith("**")]
    if "/" in params:
        cut = params.index("/")
        return params[:cut], params[cut + 1 :]
    return [], params


def value_for(name, target, objs):
    if name == "value":
        # The typed setters take the value's own type; the rest take text.
        return {"set_value_number": 1.5, "set_value_integer": 2, "set_value_bool": True}.get(target, "1")
    if name == "val":
        return {"set_height_row": 12.0, "set_width_column": 9.0}.get(target, True)
    if name == "sheet":
        return objs["Book"].get_sheet_index(0)
    if name == "sheets":
        return [sheet_src("K")]
    if name == "cells":
        return [cell_src(1, 1, "label1"), cell_src(2, 2, "x")]
    # A name missing from the table still gets a value, so that a renamed
    # parameter fails on its name rather than here.
    return VALUES.get(name, 1)


def callables():
    out = []
    for label, obj in objects().items():
        for name, attr in inspect.getmembers(type(obj)):
            if name.startswith("__") or inspect.isdatadescriptor(attr) or not getattr(attr, "__text_signature__", None):
                continue
            out.append((f"{label}.{name}", label, name))
    for module in (_vorka, readable):
        for name in module.__all__:
            f = getattr(module, name)
            if callable(f) and not isinstance(f, type) and getattr(f, "__text_signature__", None):
                out.append((f"{module.__name__}.{name}", module.__name__, name))
    return out


CALLABLES = callables()


def test_every_member_with_a_signature_is_covered():
    labels = {label for label, _, _ in CALLABLES}
    assert {"Sheet.cell", "Sheet.add_merge_cells", "Book.add_sheet", "readable.find_cells_by_regex"} <= labels
    assert len(labels) > 60


@pytest.mark.parametrize(("label", "owner", "name"), CALLABLES, ids=[c[0] for c in CALLABLES])
def test_each_argument_is_taken_by_the_name_its_signature_shows(label, owner, name):
    objs = objects()
    holder = objs.get(owner) or {"_vorka": _vorka, "readable": readable}[owner]
    f = getattr(holder, name)
    positional, named = split_signature(getattr(type(holder), name, f) if owner in objs else f)
    args = [value_for(p.split("=")[0], name, objs) for p in positional]
    kwargs = {p.split("=")[0]: value_for(p.split("=")[0], name, objs) for p in named}
    try:
        f(*args, **kwargs)
    except TypeError as e:
        # A value the member refuses is fine here; a name it does not know,
        # or one it misses, is the fault this test is for.
        message = str(e)
        assert "keyword" not in message and "missing" not in message, message
    except (ValueError, RuntimeError, NotImplementedError):
        pass
