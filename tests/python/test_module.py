"""What a Python user sees on import: names, order, constants, doc strings,
re-import and sub-interpreters."""

import inspect
import subprocess
import sys
import textwrap

import _vorka
import pytest

MAIN_NAMES = [
    "__version__",
    "Service",
    "Book",
    "Sheet",
    "Cell",
    "Comment",
    "version",
    "column_number_to_letter",
    "get_letter_coordinate",
    "DEFAULT_ROW_HEIGHT",
    "DEFAULT_COLUMN_WIDTH",
    "readable",
]

READABLE_NAMES = [
    "Finder",
    "ReadableSheet",
    "ReadableCell",
    "create_finder",
    "find_cell_by_coords",
    "find_value_by_coords",
    "find_cell_by_regex",
    "find_cell_by_str",
    "find_cell_by_letter",
    "find_cells_by_regex",
    "find_cells_by_str",
    "find_cells_for_rows_by_regex",
    "find_cells_for_cols_by_regex",
    "find_cells_multi_regex",
    "find_cells_between_regex",
    "find_cells_range_rows",
    "find_cells_range_cols",
    "find_values_by_col_rows",
    "find_values_by_row_cols",
]


def run_python(code: str) -> subprocess.CompletedProcess:
    """Runs code in a fresh interpreter with this one's import path."""
    prelude = f"import sys\nsys.path[:] = {sys.path!r}\n"
    return subprocess.run(
        [sys.executable, "-c", prelude + textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=120,
    )


# ---------------------------------------------------------------- names


@pytest.mark.parametrize(
    "module, expected",
    [(_vorka, MAIN_NAMES), (_vorka.readable, READABLE_NAMES)],
    ids=["_vorka", "readable"],
)
def test_all_lists_every_name_in_registration_order(module, expected):
    assert type(module.__all__) is list
    assert module.__all__ == expected
    for name in expected:
        assert hasattr(module, name), name


def test_readable_submodule_identity():
    sub = _vorka.readable
    assert sub is sys.modules["vorka.readable"]
    assert sub.__name__ == "readable"
    assert sub.__doc__ is None


def test_search_functions_live_only_in_the_submodule():
    assert [n for n in dir(_vorka) if n.startswith("find")] == []
    assert not hasattr(_vorka, "create_finder")


def test_package_reexports_the_module():
    import vorka
    import vorka.readable

    assert vorka.readable is _vorka.readable
    assert vorka.version is _vorka.version
    assert vorka.column_number_to_letter is _vorka.column_number_to_letter
    assert vorka.__version__ == _vorka.__version__
    assert vorka.__all__ == _vorka.__all__


# ---------------------------------------------------------------- values


def test_version():
    assert _vorka.version() == _vorka.__version__ == "0.12.3"
    assert type(_vorka.version()) is str
    assert type(_vorka.__version__) is str


@pytest.mark.parametrize("name, value", [("DEFAULT_ROW_HEIGHT", 20.0), ("DEFAULT_COLUMN_WIDTH", 22.5)])
def test_constants_are_floats(name, value):
    constant = getattr(_vorka, name)
    assert type(constant) is float
    assert constant == value


# ---------------------------------------------------------------- doc strings


def test_module_doc_is_empty_text():
    assert _vorka.__doc__ == ""


@pytest.mark.parametrize(
    "name, signature, doc, params",
    [
        (
            "version",
            "()",
            "Returns the version of the underlying pelmo library.\n\nReturns\n-------\n"
            "version : str\n  The version of the underlying pelmo library.\n",
            [],
        ),
        ("column_number_to_letter", "(col)", "Преобразование номера колонки в букву.", ["col"]),
        ("get_letter_coordinate", "(row, col)", "Преобразование номера колонки в координату.", ["row", "col"]),
    ],
    ids=["version", "column_number_to_letter", "get_letter_coordinate"],
)
def test_function_doc_and_signature(name, signature, doc, params):
    fn = getattr(_vorka, name)
    assert fn.__text_signature__ == signature
    assert fn.__doc__ == doc
    assert fn.__name__ == name
    assert fn.__self__ is _vorka
    assert list(inspect.signature(fn).parameters) == params


# ---------------------------------------------------------------- import


def test_reimport_returns_the_same_module_and_runs_the_body_once():
    result = run_python(
        """
        import _vorka
        first = _vorka
        readable = first.readable
        sentinel = object()
        del sys.modules["_vorka"]
        sys.modules["vorka.readable"] = sentinel
        import _vorka
        assert _vorka is first, "a new module object was built"
        assert _vorka.readable is readable
        assert sys.modules["vorka.readable"] is sentinel, "the module body ran again"
        assert _vorka.__all__.count("readable") == 1
        print("ok")
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "ok"


def test_package_import_registers_the_submodule():
    # Importing only the package must make the dotted submodule importable.
    result = run_python(
        """
        import vorka.readable
        import _vorka
        assert vorka.readable is _vorka.readable is sys.modules["vorka.readable"]
        print(vorka.readable.__name__)
        """
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "readable"


def test_second_interpreter_gets_import_error():
    testcapi = pytest.importorskip("_testcapi")
    if not hasattr(testcapi, "run_in_subinterp"):
        pytest.skip("this interpreter cannot run code in a sub-interpreter")
    inner = textwrap.dedent(
        f"""
        import sys
        sys.path[:] = {sys.path!r}
        try:
            import _vorka
        except ImportError as e:
            outcome = "ImportError: " + str(e)
        except BaseException as e:
            outcome = "other " + type(e).__name__ + ": " + str(e)
        else:
            outcome = "imported"
        import os
        os.write(1, (outcome + "\\n").encode())
        """
    )
    result = run_python(
        f"""
        import _testcapi
        import _vorka
        _testcapi.run_in_subinterp({inner!r})
        # The first interpreter keeps working.
        assert _vorka.column_number_to_letter(28) == "AB"
        import _vorka as again
        assert again is _vorka
        print("main ok")
        """
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "main ok"
    assert lines[0].startswith("ImportError: "), lines[0]
    assert "interpreter" in lines[0]
