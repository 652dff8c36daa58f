"""The type stubs against the module, where stubtest cannot look.

stubtest compares signatures, finality and presence, but it does not tell a
read-only attribute from a settable one for attributes of native classes.
Here every attribute of every class is tried for assignment and compared with
the properties the stubs give a setter.
"""

import ast
import re
from pathlib import Path

import pytest
from conftest import cell_src, sheet_src

import vorka
from vorka import readable

STUBS = Path(__file__).resolve().parents[2] / "vorka"


def stub_properties(stub_file):
    """{class name: {property name: setter parameter name or None}}."""
    tree = ast.parse((STUBS / stub_file).read_text(encoding="utf-8"))
    classes = {}
    for node in tree.body:
        if not isinstance(node, ast.ClassDef):
            continue
        props = classes.setdefault(node.name, {})
        for item in node.body:
            if not isinstance(item, ast.FunctionDef):
                continue
            for deco in item.decorator_list:
                if isinstance(deco, ast.Name) and deco.id == "property":
                    props.setdefault(item.name, None)
                elif isinstance(deco, ast.Attribute) and deco.attr == "setter":
                    props[item.name] = item.args.args[1].arg
    return classes


def instances():
    book = vorka.Book()
    sheet = book.add_sheet("S")
    cell = sheet.cell(1, 1, "x")
    sheet.add_comment(1, 1, "text", "author")
    source = sheet_src("S", merge_cells=[], cells=[cell_src(1, 1, "x")])
    finder = readable.Finder([source])
    readable_sheet = finder.sheets[0]
    return [
        ("__init__.pyi", vorka.Service(None)),
        ("__init__.pyi", book),
        ("__init__.pyi", sheet),
        ("__init__.pyi", cell),
        ("__init__.pyi", sheet.comments[0]),
        ("readable.pyi", finder),
        ("readable.pyi", readable_sheet),
        ("readable.pyi", readable_sheet.cells[0]),
    ]


def runtime_properties(obj):
    """{attribute name: setter argument name or None} found by assigning."""
    props = {}
    for name, attr in vars(type(obj)).items():
        if type(attr).__name__ != "getset_descriptor" or name.startswith("__"):
            continue
        try:
            setattr(obj, name, object())
        except AttributeError:
            props[name] = None
        except TypeError as exc:
            # The setter refused the value: it exists, and its error names
            # the argument.
            match = re.match(r"argument '(\w+)'", str(exc))
            assert match, exc
            props[name] = match.group(1)
        else:
            pytest.fail(f"{type(obj).__name__}.{name} accepted object()")
    return props


CASES = instances()


@pytest.mark.parametrize("stub_file, obj", CASES, ids=[type(obj).__name__ for _, obj in CASES])
def test_settable_attributes_match_the_stubs(stub_file, obj):
    stub = stub_properties(stub_file)[type(obj).__name__]
    assert stub == runtime_properties(obj)
