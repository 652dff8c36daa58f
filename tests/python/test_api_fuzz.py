"""Every class member and module function called with arbitrary Python
objects: plain values of every kind, huge and negative numbers, strings with
lone surrogates, the module's own objects, and hostile objects whose
__index__, __float__, __str__, item or attribute reads raise, or change the
very book, sheet, comment or list the call is working on.

Accepted outcomes are a result or one of the documented exceptions (with
its documented message where it has one), or the hostile object's own
exception passed through. After every call the objects involved must still
work: borrows released, the book exportable as valid JSON, and a call that
failed without any hostile side effect must have changed nothing.
"""

import gc
import inspect
import json
import os
import re
from datetime import datetime, timedelta, timezone

import _vorka
from _vorka import readable
from conftest import cell_src, sheet_src
from hypothesis import HealthCheck, given, settings, strategies as st

EXAMPLES = int(os.environ.get("VORKA_API_FUZZ_EXAMPLES", 40 if os.environ.get("VORKA_TEST_SANITIZE") else 200))


class Boom(Exception):
    """Raised by hostile objects; must come out of the call unchanged."""


RUNTIME_MESSAGES = re.compile(
    r"^(Already borrowed|Already mutably borrowed|Parsing error at position \d+: .+|Error compiling regex: .+"
    r"|maximum recursion depth exceeded.*)$",
    re.S,
)
VALUE_MESSAGES = re.compile(r"(is not a letter coordinate|^invalid or out-of-range (date|time)$)")


def documented(exc):
    """True for the exceptions the module documents (and the hostile one)."""
    if isinstance(exc, Boom):
        return True
    if type(exc) in (TypeError, OverflowError, AttributeError, KeyError, NotImplementedError, UnicodeEncodeError):
        return True
    if isinstance(exc, RecursionError) or type(exc) is RuntimeError:
        return bool(RUNTIME_MESSAGES.match(str(exc)))
    if type(exc) is ValueError:
        return bool(VALUE_MESSAGES.search(str(exc)))
    return False


# ---- the objects a call works on ---------------------------------------------


class World:
    """Fresh objects for one example, and the changes hostile objects make to them."""

    def __init__(self):
        self.mutated = False
        self.book = _vorka.Book()
        self.sheet = self.book.add_sheet("Data")
        for r in range(1, 6):
            self.sheet.cell(r, 1, f"label{r}")
            self.sheet.cell(r, 2, str(r * 10))
        self.sheet.add_comment(1, 1, "note", "me")
        self.comment = self.sheet.comments[0]
        self.cell = self.sheet.cell(2, 2)
        self.service = _vorka.Service("conn")
        self.service._add_sheet("S").cell(1, 1, "s")
        self.list_arg = [cell_src(1, 1, "a"), cell_src(2, 1, "b"), cell_src(1, 2, "c")]
        self.finder = readable.Finder(
            [sheet_src("F", merge_cells=[[1, 2, 3, 4]], cells=[cell_src(1, 1, "f"), cell_src(3, 2, "g")])]
        )
        self.rsheet = self.finder.sheets[0]
        self.rcell = self.rsheet.cells[0]

    def handles(self):
        return [self.book, self.sheet, self.cell, self.comment, self.service, self.finder, self.rsheet, self.rcell]

    def state(self):
        c, cm = self.cell, self.comment
        return (
            self.book.to_json(),
            self.service.to_json(),
            len(self.list_arg),
            (c.value, c.formula, c.style, c.hidden_value, c.data_type),
            (cm.text, cm.author),
        )

    # What a hostile object may do when it is touched.
    def act(self, action):
        self.mutated = True
        if action == "clear_list":
            self.list_arg.clear()
        elif action == "grow_list":
            self.list_arg.append(cell_src(9, 9, "late"))
        elif action == "add_sheet":
            self.book.add_sheet("added")
        elif action == "write_cell":
            self.sheet.cell(2, 2, "written")
        elif action == "delete_rows":
            self.sheet.delete_rows(1, 2)
        elif action == "merge":  # exclusive use: fails while the sheet is in use
            self.sheet.add_merge_cells(1, 1, 1, 1)
        elif action == "comment":  # exclusive use of the comment
            self.comment.text = "changed"
        elif action == "cell_value":
            self.cell.value = "42"
        elif action == "collect":
            gc.collect()


ACTIONS = [
    "clear_list",
    "grow_list",
    "add_sheet",
    "write_cell",
    "delete_rows",
    "merge",
    "comment",
    "cell_value",
    "collect",
]


class Hostile:
    """Answers every protocol the module may use, doing `action` (or raising
    Boom) whenever the protocol named in `on` is used."""

    def __init__(self, world, on, action, number, fields, items):
        object.__setattr__(self, "_h", (world, on, action, number, fields, items))

    def _touch(self, what):
        world, on, action, *_ = object.__getattribute__(self, "_h")
        if what in on:
            if action == "raise":
                raise Boom(what)
            world.act(action)

    def __index__(self):
        self._touch("index")
        return object.__getattribute__(self, "_h")[3]

    def __float__(self):
        self._touch("float")
        return float(object.__getattribute__(self, "_h")[3])

    def __str__(self):
        self._touch("str")
        return "hostile"

    def __repr__(self):
        _, on, action, number, fields, items = object.__getattribute__(self, "_h")
        return f"Hostile(on={sorted(on)}, action={action}, number={number})"

    def __getattr__(self, name):  # snapshot fields: row, column, value, name, cells, ...
        if name.startswith("_"):  # not a snapshot field: leave introspection alone
            raise AttributeError(name)
        self._touch("attr")
        fields = object.__getattribute__(self, "_h")[4]
        if name not in fields:
            raise AttributeError(name)
        return fields[name]

    def __len__(self):
        self._touch("len")
        return len(object.__getattribute__(self, "_h")[5])

    def __getitem__(self, i):
        self._touch("item")
        return object.__getattribute__(self, "_h")[5][i]


# ---- values -------------------------------------------------------------------


def plain_values():
    scalars = st.one_of(
        st.none(),
        st.booleans(),
        st.integers(-(2**70), 2**70),
        st.sampled_from([0, 1, 65535, 65536, 2**31 - 1, 2**31, 2**32 - 1, 2**32, -1]),
        st.floats(allow_nan=True, allow_infinity=True),
        st.text(max_size=12),
        st.sampled_from(
            [
                "(",
                "a{2,1}",
                "$B$7",
                "b7",
                "\ud800",
                "",
                " ",
                "true",
                "1e400",
                "2024-01-31 10:00:00",
                "(?<=a+)b",
                "\\",
                "^$",
            ]
        ),
        st.binary(max_size=4),
        st.datetimes(min_value=datetime(1, 1, 1), max_value=datetime(9999, 12, 31)),
        st.just(datetime(2024, 1, 1, tzinfo=timezone(timedelta(hours=3)))),
    )
    return st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4),
            st.tuples(inner, inner),
            st.dictionaries(st.text(max_size=3), inner, max_size=2),
        ),
        max_leaves=6,
    )


def sources(world, leaf):
    cell = st.fixed_dictionaries({k: leaf for k in ("row", "column", "value", "formula", "data_type", "style_id")})
    sheet = st.fixed_dictionaries(
        {"name": leaf, "sheet_state": leaf, "merge_cells": leaf, "cells": st.lists(st.one_of(cell, leaf), max_size=3)}
    )
    return st.one_of(cell, sheet, st.lists(st.one_of(cell, sheet), max_size=3))


def values(world):
    plain = plain_values()
    own = st.sampled_from(world.handles() + [world.list_arg])
    base = st.one_of(plain, own)
    hostile = st.builds(
        Hostile,
        st.just(world),
        st.sets(st.sampled_from(["index", "float", "str", "attr", "len", "item"]), min_size=1),
        st.sampled_from(ACTIONS + ["raise"] * 3),
        st.integers(-2, 70000),
        st.fixed_dictionaries(
            {
                k: base
                for k in (
                    "row",
                    "column",
                    "value",
                    "formula",
                    "data_type",
                    "style_id",
                    "name",
                    "sheet_state",
                    "merge_cells",
                )
            },
            optional={"cells": st.just(world.list_arg)},
        ),
        st.lists(st.one_of(base, st.builds(cell_src, value=st.just("x"))), max_size=3),
    )
    leaf = st.one_of(base, hostile)
    return st.one_of(leaf, leaf, sources(world, leaf), st.lists(leaf, max_size=3))


# ---- what can be called -------------------------------------------------------


def parameters(f):
    sig = getattr(f, "__text_signature__", None)
    if not sig:
        return []
    params = [p.strip() for p in sig.strip("()").split(",")]
    return [p.split("=")[0].lstrip("*") for p in params if p and p not in ("$self", "/")]


def targets(world):
    """(label, callable, parameter names) for every member and function."""
    out = []
    for label, obj in (
        ("Book", world.book),
        ("Sheet", world.sheet),
        ("Cell", world.cell),
        ("Comment", world.comment),
        ("Service", world.service),
        ("Finder", world.finder),
        ("ReadableSheet", world.rsheet),
        ("ReadableCell", world.rcell),
    ):
        for name, attr in inspect.getmembers(type(obj)):
            if name.startswith("__") and name != "__repr__":
                continue
            if inspect.isdatadescriptor(attr):
                out.append((f"{label}.{name} get", lambda o=obj, n=name: getattr(o, n), []))
                out.append((f"{label}.{name} set", lambda v, o=obj, n=name: setattr(o, n, v), ["value"]))
                out.append((f"{label}.{name} del", lambda o=obj, n=name: delattr(o, n), []))
            else:
                bound = getattr(obj, name)
                out.append((f"{label}.{name}", bound, parameters(getattr(type(obj), name))))
    for module in (_vorka, readable):
        for name in module.__all__:
            f = getattr(module, name)
            if callable(f):
                out.append((f"{module.__name__}.{name}", f, parameters(f)))
    return out


TARGET_LABELS = [label for label, _, _ in targets(World())]


@settings(
    max_examples=EXAMPLES,
    deadline=None,
    derandomize=True,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large, HealthCheck.filter_too_much],
)
@given(data=st.data(), which=st.sampled_from(TARGET_LABELS))
def test_arbitrary_arguments_give_results_or_documented_errors(data, which):
    world = World()
    label, f, params = next(t for t in targets(world) if t[0] == which)
    vals = values(world)
    npos = data.draw(st.integers(0, len(params) + 1), label="positional count")
    args = [data.draw(vals, label=f"arg {i}") for i in range(npos)]
    keyword_names = st.sampled_from(params + ["bogus"]) if params else st.just("bogus")
    kwargs = data.draw(st.dictionaries(keyword_names, vals, max_size=2), label="keywords")
    before = world.state()
    try:
        f(*args, **kwargs)
    except Exception as exc:
        assert documented(exc), f"{label}: undocumented {type(exc).__name__}: {exc}"
        if not world.mutated:
            assert world.state() == before, f"{label} failed with {exc!r} but changed the objects"
    except BaseException as exc:  # the internal-failure exception, or worse
        raise AssertionError(f"{label}: {type(exc).__name__}: {exc}") from exc

    # Everything still works: no borrow left behind, a complete document.
    world.sheet.add_merge_cells(0, 0, 0, 0)
    world.comment.author = world.comment.author
    for book in (world.book, world.service):
        doc = json.loads(book.to_json())
        assert all(isinstance(s["cells"], list) for s in doc["sheets"])
    world.rsheet.find_cells_by_regex(".")
    readable.find_cells_by_str("x", [c for c in world.list_arg if isinstance(c, dict)])
