"""The repaired wheel installed into a fresh virtual environment.

`make wheel` builds a wheel for this interpreter and has auditwheel copy the
shared libraries the extension links into it. Here that wheel is installed
into an empty venv and imported there, and the process's memory map must
show PCRE2 and Abseil loaded from the wheel's own library folder, not
from the system.

Building the wheel takes a while, so this runs only when a repaired wheel for
this interpreter and version is in dist/, or when VORKA_TEST_WHEEL=1 asks for
it (`make test-wheel` does both: it builds the wheel, then sets the variable,
and a missing wheel is then a failure).
"""

import json
import os
import subprocess
import sys
import sysconfig
import textwrap
import tomllib
import zipfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
VERSION = tomllib.loads((ROOT / "pyproject.toml").read_text(encoding="utf-8"))["project"]["version"]
TAG = f"cp{sys.version_info.major}{sys.version_info.minor}"
# The libraries the extension always links, and those that must come from the
# wheel whenever they are loaded (Abseil is linked dynamically or statically,
# depending on how the build finds it).
REQUIRED = ("libpcre2-8", "libisal")
FROM_WHEEL = REQUIRED + ("libabsl_",)


def repaired_wheel():
    wheels = sorted((ROOT / "dist").glob(f"vorka-{VERSION}-{TAG}-{TAG}-*manylinux*.whl"))
    return wheels[-1] if wheels else None


REQUESTED = os.environ.get("VORKA_TEST_WHEEL") == "1"
pytestmark = pytest.mark.skipif(
    not REQUESTED and (repaired_wheel() is None or bool(os.environ.get("VORKA_TEST_SANITIZE"))),
    reason="no repaired wheel in dist/ (make test-wheel builds and tests one)",
)


@pytest.fixture(scope="module")
def wheel():
    path = repaired_wheel()
    assert path is not None, f"no repaired vorka {VERSION} {TAG} wheel in dist/: run make wheel"
    return path


def clean_env():
    """The environment without anything that would put other code before the wheel's."""
    env = {
        k: v
        for k, v in os.environ.items()
        if k not in ("PYTHONPATH", "PYTHONHOME", "LD_PRELOAD", "LD_LIBRARY_PATH", "VIRTUAL_ENV")
    }
    env["PATH"] = os.pathsep.join(p for p in env.get("PATH", "").split(os.pathsep) if not p.startswith(sys.prefix))
    return env


CHECK = textwrap.dedent("""
    import io
    import json
    import zipfile
    import _vorka
    import vorka
    import vorka.xlsx
    from vorka import readable

    book = vorka.Book()
    sheet = book.add_sheet("Sales")
    for row, region in enumerate(["Москва", "Казань", "москва"], start=1):
        sheet.cell(row, 1, region)
    found = [c.letter for c in sheet.find_cells_by_regex("^москва$")]
    cells = [{"row": r, "column": 2, "value": str(r), "formula": None, "data_type": "n",
              "style_id": None} for r in range(1, 20001)]
    tail = [c.row for c in readable.find_cells_by_regex("^1999[0-9]$", cells)]
    out = io.BytesIO()
    vorka.xlsx.write(book, out)
    parts = zipfile.ZipFile(out).namelist()
    read_back = vorka.xlsx.read(out.getvalue()).to_dict() == book.to_dict()
    with open("/proc/self/maps") as maps:
        libraries = sorted({line.split()[-1] for line in maps if ".so" in line})
    print(json.dumps({"module": _vorka.__file__, "package": vorka.__file__, "found": found,
                      "tail": tail, "libraries": libraries, "document": book.to_dict(),
                      "xlsx_parts": parts, "read_back": read_back}))
""")


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """The check run by the interpreter of a fresh venv holding only the wheel."""
    tmp = tmp_path_factory.mktemp("wheel")
    venv = tmp / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True, env=clean_env())
    python = venv / "bin" / "python"
    subprocess.run(
        [
            sys.executable,
            "-m",
            "pip",
            "--python",
            str(python),
            "install",
            "-q",
            "--no-index",
            "--no-deps",
            "--disable-pip-version-check",
            str(wheel),
        ],
        check=True,
        env=clean_env(),
    )
    site = Path(
        subprocess.run(
            [str(python), "-I", "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
    )
    done = subprocess.run(
        [str(python), "-I", "-c", CHECK], cwd=tmp, env=clean_env(), capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return site, json.loads(done.stdout)


def test_wheel_carries_the_linked_libraries(wheel):
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        tags = [
            line
            for line in archive.read(f"vorka-{VERSION}.dist-info/WHEEL").decode().splitlines()
            if line.startswith("Tag:")
        ]
    libs = [Path(n).name for n in names if n.startswith("vorka.libs/")]
    for prefix in REQUIRED:
        assert any(lib.startswith(prefix) for lib in libs), (prefix, libs)
    assert tags and all("manylinux" in tag for tag in tags)
    assert f"_vorka.{sysconfig.get_config_var('SOABI')}.so" in names
    for typed in (
        "vorka/py.typed",
        "vorka/__init__.pyi",
        "vorka/readable.pyi",
        "vorka/xlsx.py",
        "_vorka-stubs/__init__.pyi",
    ):
        assert typed in names


def test_installed_wheel_works(installed):
    site, result = installed
    assert Path(result["module"]).parent == site
    assert Path(result["package"]).parent == site / "vorka"
    assert result["found"] == ["A1", "A3"]
    assert result["tail"] == list(range(19990, 20000))
    assert result["document"]["sheets"][0]["cells"][1]["value"] == "Казань"
    assert "xl/worksheets/sheet1.xml" in result["xlsx_parts"]
    assert result["read_back"]


def test_installed_wheel_loads_its_own_libraries(installed):
    site, result = installed
    own = site / "vorka.libs"
    loaded = [Path(p) for p in result["libraries"]]
    for prefix in REQUIRED:
        assert any(p.name.startswith(prefix) for p in loaded), (prefix, result["libraries"])
    outside = [p for p in loaded if p.name.startswith(FROM_WHEEL) and p.parent != own]
    assert outside == [], "loaded from outside the wheel"
