"""Service: construction, the connection object, the book members it shares
with Book, the two report hooks, and subclassing."""

import gc
import re
import weakref

import _vorka
import pytest
from _vorka import Service
from conftest import OUT_OF_RANGE

SUMMARY_NOT_IMPLEMENTED = "Method 'summary_0' is not implemented"
FMT_NOT_IMPLEMENTED = "Method 'fmt_0' is not implemented"


class Conn:
    """A stand-in for a database connection; weak-referenceable."""


@pytest.fixture
def service():
    return Service(Conn())


def fill(add_sheet, copy_sheet):
    """The same build steps for a Book and a Service: two sheets with content and a copy."""
    data = add_sheet("Data")
    data.cell(1, 1, "Итого")
    data.cell(2, 3, "4.5")
    data.add_merge_cells(1, 1, 1, 3)
    data.add_comment(1, 1, "note", "me")
    data.set_height_row(2, 30.0)
    add_sheet("Hidden", sheet_state="hidden")
    copy_sheet(data)


# --- construction and the connection object -------------------------------------


@pytest.mark.parametrize("conn", [None, 0, "", [], Conn(), Service])
def test_conn_db_is_stored_unchanged(conn):
    assert Service(conn)._conn_db is conn
    assert Service(conn_db=conn)._conn_db is conn


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((), {}, "missing 1 required positional argument: 'conn_db'"),
        ((1, 2), {}, "takes 1 positional arguments but 2 were given"),
        ((), {"db": 1}, "got an unexpected keyword argument 'db'"),
        ((1,), {"conn_db": 1}, "got multiple values for argument 'conn_db'"),
    ],
)
def test_constructor_argument_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=re.escape(message)):
        Service(*args, **kwargs)


def test_new_service_is_empty(service):
    assert service._sheets == []
    assert service.to_json() == '{"sheets":[]}'
    assert service.to_dict() == {"sheets": []}
    assert repr(service) == "Service, sheets: 0"
    assert service._get_sheet_index(0) is None
    assert service._get_sheet_name("") is None


def test_class_surface():
    assert Service.__module__ == "vorka"
    assert Service.__text_signature__ == "(conn_db)"
    assert Service.__doc__ is None
    assert Service.summary_0.__text_signature__ == "($self, sheets, /, **kwargs)"
    assert Service._fmt_0.__text_signature__ == "($self, **kwargs)"


def test_base_instances_have_no_dict(service):
    with pytest.raises(AttributeError):
        service.extra = 1
    assert not hasattr(service, "__dict__")


@pytest.mark.parametrize("name", ["_conn_db", "_sheets"])
def test_fields_are_read_only(service, name):
    with pytest.raises(AttributeError):
        setattr(service, name, None)
    with pytest.raises(AttributeError):
        delattr(service, name)


# --- book members ----------------------------------------------------------------


def test_add_sheet_and_lookups(service):
    data = service._add_sheet("Data")
    hidden = service._add_sheet(name="Data", sheet_state="hidden")
    assert (data.name, data.sheet_state) == ("Data", "visible")
    assert (hidden.name, hidden.sheet_state) == ("Data", "hidden")
    assert repr(service) == "Service, sheets: 2"
    assert [s.name for s in service._sheets] == ["Data", "Data"]
    assert service._get_sheet_name("Data").sheet_state == "visible"
    assert service._get_sheet_name("data") is None
    assert service._get_sheet_name("Data ") is None
    assert service._get_sheet_index(1).sheet_state == "hidden"
    for idx in (-1, 2, 2**31 - 1, -(2**31)):
        assert service._get_sheet_index(idx) is None


def test_sheets_are_handles_over_the_services_records(service):
    added = service._add_sheet("Data")
    (listed,) = service._sheets
    assert listed is not added
    listed.cell(1, 1, "x")
    added.name = "Renamed"
    assert added.get_value_cell(1, 1) == "x"
    assert service._get_sheet_index(0).name == "Renamed"
    assert '"name":"Renamed"' in service.to_json()


def test_copy_sheet_naming_and_sharing(service):
    source = service._add_sheet("Data")
    source.cell(1, 1, "a")
    first_copy = service._copy_sheet(source)
    assert first_copy.name == "Sheet 2"
    assert service._copy_sheet(sheet=first_copy).name == "Sheet 3"
    first_copy.cell(1, 1, "b")  # an existing cell record is shared
    first_copy.cell(2, 2, "c")  # a new one belongs to the copy only
    assert source.get_value_cell(1, 1) == "b"
    assert source.find_value_by_coords(2, 2) is None
    assert [s.name for s in service._sheets] == ["Data", "Sheet 2", "Sheet 3"]


def test_copy_sheet_from_a_book_belongs_to_the_service(service):
    book = _vorka.Book()
    book.add_sheet("Elsewhere").cell(3, 3, "v")
    copy = service._copy_sheet(book.get_sheet_index(0))
    assert copy.name == "Sheet 1"
    assert repr(book) == "Book, sheets: 1"
    assert service._get_sheet_index(0).get_value_cell(3, 3) == "v"


def test_exports_equal_a_book_built_the_same_way(service):
    book = _vorka.Book()
    fill(book.add_sheet, book.copy_sheet)
    fill(service._add_sheet, service._copy_sheet)
    assert service.to_json() == book.to_json()
    assert service.to_dict() == book.to_dict()
    assert list(service.to_dict()["sheets"][0]["row_dimensions"]["rows"]) == ["2"]


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (
            lambda s: s._add_sheet("Data", None),
            TypeError,
            "argument 'sheet_state': 'NoneType' object cannot be cast as 'str'",
        ),
        (lambda s: s._add_sheet(1), TypeError, "argument 'name': 'int' object cannot be cast as 'str'"),
        (lambda s: s._add_sheet(), TypeError, "Service._add_sheet() missing 1 required positional argument: 'name'"),
        (
            lambda s: s._add_sheet("a", "b", "c"),
            TypeError,
            "Service._add_sheet() takes from 1 to 2 positional arguments but 3 were given",
        ),
        (
            lambda s: s._copy_sheet(_vorka.Book()),
            TypeError,
            "argument 'sheet': 'Book' object cannot be cast as 'Sheet'",
        ),
        (lambda s: s._get_sheet_index(2**31), OverflowError, OUT_OF_RANGE),
        (lambda s: s._get_sheet_index("0"), TypeError, "argument 'idx': "),
        (lambda s: s._get_sheet_name(None), TypeError, "argument 'name': 'NoneType' object cannot be cast as 'str'"),
        (lambda s: s.to_json(1), TypeError, "Service.to_json() takes 0 positional arguments but 1 was given"),
    ],
)
def test_book_member_errors_change_nothing(service, call, exc, message):
    with pytest.raises(exc) as info:
        call(service)
    assert str(info.value).startswith(message)
    assert service._sheets == [] and service.to_json() == '{"sheets":[]}'


def test_sheets_outlive_the_service():
    service = Service(None)
    sheet = service._add_sheet("Kept")
    sheet.cell(1, 1, "v")
    del service
    gc.collect()
    assert repr(sheet) == "Sheet (Kept) cells: 1"
    assert sheet.cell(1, 1).value == "v"


# --- hooks -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (([],), {}),
        (([],), {"month": 1}),
        (([],), {"sheets": "lands in kwargs"}),
        ((type("Rows", (list,), {})([1]),), {}),
    ],
)
def test_summary_hook_is_not_implemented(service, args, kwargs):
    with pytest.raises(NotImplementedError, match=f"^{re.escape(SUMMARY_NOT_IMPLEMENTED)}$"):
        service.summary_0(*args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        (((1, 2),), {}, "argument 'sheets': 'tuple' object cannot be cast as 'list'"),
        ((None,), {"month": 1}, "argument 'sheets': 'NoneType' object cannot be cast as 'list'"),
        ((), {}, "Service.summary_0() missing 1 required positional argument: 'sheets'"),
        ((), {"sheets": []}, "Service.summary_0() missing 1 required positional argument: 'sheets'"),
        (([], []), {}, "Service.summary_0() takes 1 positional arguments but 2 were given"),
    ],
)
def test_summary_hook_argument_errors(service, args, kwargs, message):
    with pytest.raises(TypeError) as info:
        service.summary_0(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize("kwargs", [{}, {"title": "x"}, {"sheets": []}])
def test_fmt_hook_is_not_implemented(service, kwargs):
    with pytest.raises(NotImplementedError, match=f"^{re.escape(FMT_NOT_IMPLEMENTED)}$"):
        service._fmt_0(**kwargs)


def test_fmt_hook_takes_no_positional_argument(service):
    with pytest.raises(TypeError) as info:
        service._fmt_0(1)
    assert str(info.value) == "Service._fmt_0() takes 0 positional arguments but 1 was given"


# --- subclasses ------------------------------------------------------------------


def test_subclass_overrides_hooks_and_keeps_the_base_members():
    class Report(Service):
        def summary_0(self, sheets, /, **kwargs):
            return [s.name for s in sheets], kwargs

        def _fmt_0(self, **kwargs):
            return super()._fmt_0(**kwargs)

    conn = Conn()
    report = Report(conn)
    report._add_sheet("Data")
    assert report.summary_0(report._sheets, month=3) == (["Data"], {"month": 3})
    with pytest.raises(NotImplementedError, match=re.escape(FMT_NOT_IMPLEMENTED)):
        report._fmt_0()
    assert report._conn_db is conn
    assert report.to_dict()["sheets"][0]["name"] == "Data"
    assert isinstance(report, Service)


def test_repr_uses_the_qualified_name_of_the_subclass():
    class MonthlyReport(Service):
        pass

    class Quarterly(MonthlyReport):
        pass

    report = MonthlyReport(None)
    assert repr(report) == f"{MonthlyReport.__qualname__}, sheets: 0"
    assert repr(report).startswith("test_repr_uses_the_qualified_name_of_the_subclass.<locals>.")
    quarterly = Quarterly(None)
    quarterly._add_sheet("Q1")
    assert repr(quarterly) == f"{Quarterly.__qualname__}, sheets: 1"


def test_subclass_init_cannot_take_a_second_argument():
    class WithMonth(Service):
        def __init__(self, conn_db, month):
            self.month = month

    with pytest.raises(TypeError, match="takes 1 positional arguments but 2 were given"):
        WithMonth(Conn(), 5)
    with pytest.raises(TypeError, match="unexpected keyword argument 'month'"):
        WithMonth(Conn(), month=5)


def test_subclass_with_own_new_passes_only_conn_db():
    class WithMonth(Service):
        def __new__(cls, conn_db, month):
            return super().__new__(cls, conn_db)

        def __init__(self, conn_db, month):
            self.month = month

    conn = Conn()
    report = WithMonth(conn, month=5)
    assert type(report) is WithMonth
    assert report._conn_db is conn
    assert report.month == 5
    assert report._add_sheet("May").name == "May"
    assert repr(report).endswith("WithMonth, sheets: 1")


def test_subclass_cannot_assign_or_shadow_the_fields():
    class Report(Service):
        pass

    conn = Conn()
    report = Report(conn)
    report.note = "subclass instances get a dict"
    for name in ("_conn_db", "_sheets"):
        with pytest.raises(AttributeError):
            setattr(report, name, None)
        with pytest.raises(AttributeError):
            delattr(report, name)
    report.__dict__["_conn_db"] = "shadow"
    report.__dict__["_sheets"] = "shadow"
    assert report._conn_db is conn
    assert report._sheets == []


# --- lifetime --------------------------------------------------------------------


def test_service_drops_conn_db_when_freed():
    conn = Conn()
    alive = weakref.ref(conn)
    service = Service(conn)
    del conn
    gc.collect()
    assert alive() is not None
    del service
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("subclassed", [False, True])
def test_cycle_through_conn_db_is_collected(subclassed):
    cls = type("Report", (Service,), {}) if subclassed else Service
    conn = Conn()
    conn.service = cls(conn)
    conn.service._add_sheet("Data").cell(1, 1, "x")
    conn_alive = weakref.ref(conn)
    service_alive = weakref.ref(conn.service) if subclassed else None
    del conn
    gc.collect()
    assert conn_alive() is None
    if subclassed:
        assert service_alive() is None


def test_base_service_has_no_weakref_slot(service):
    with pytest.raises(TypeError):
        weakref.ref(service)
