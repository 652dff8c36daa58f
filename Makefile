# Every target sets itself up (Debian packages, .venv) before it builds.
PYTHON ?= python3
VENV ?= .venv
VPY := $(VENV)/bin/python
export PATH := $(abspath $(VENV))/bin:$(PATH)
PYENV_ROOT ?= $(HOME)/.pyenv
JOBS ?= $(shell nproc)
# VORKA_WERROR=1 (set by CI) makes every build of the project's own C++ treat
# warnings as errors: the cmake runs below take WARN_FLAGS, and the builds
# through pip read CMAKE_ARGS.
WARN_FLAGS := -DVORKA_WERROR=$(if $(VORKA_WERROR),ON,OFF)
export CMAKE_ARGS := $(strip $(CMAKE_ARGS) $(WARN_FLAGS))

.PHONY: setup build demo test test-core test-python test-types test-sanitize test-pythons wheel test-wheel bench clean

# Sets up what building needs when every goal asked for is one of these, and
# that plus what the tests need otherwise. One setup per run of make.
BUILD_ONLY_GOALS := setup build demo bench fuzz clean
SETUP_SETS := $(if $(filter-out $(BUILD_ONLY_GOALS),$(or $(MAKECMDGOALS),setup)),--test)
setup:
	@scripts/bootstrap $(SETUP_SETS) $(PYTHON) $(VENV)

# Builds the extension and installs it with the package into .venv.
build: setup
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation .

demo: build
	$(VPY) examples/monthly_report.py

test: build test-core test-python test-types

test-core: setup
	cmake -S . -B build/core -G Ninja $(WARN_FLAGS) -DVORKA_BUILD_MODULE=OFF -DVORKA_BUILD_CORE_TESTS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev > /dev/null
	cmake --build build/core -j $(JOBS)
	ctest --test-dir build/core --output-on-failure -j $(JOBS)

test-python: build
	$(VPY) -m pytest tests/python

# The stubs shipped in the installed package checked against the module itself
# (stubtest runs outside the source tree so that it reads the installed stubs),
# then the examples type-checked as the typed code they are.
test-types: build
	cd build && $(abspath $(VPY)) -m mypy.stubtest vorka _vorka
	$(VPY) -m mypy --strict --cache-dir build/mypy-cache examples

# The extension built with AddressSanitizer and UndefinedBehaviorSanitizer,
# then the Python test suite run against it. The sanitizer runtimes are
# preloaded into the interpreter; leaks of the interpreter's own allocations
# are not reported. This build also counts live native records for the
# leak tests. Then the core tests, built with both sanitizers, with leaks
# reported.
SAN_LIBS = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-sanitize: setup
	cmake -S . -B build/sanitize -G Ninja $(WARN_FLAGS) -DVORKA_BUILD_MODULE=ON -DVORKA_SANITIZE=address,undefined -DVORKA_DEBUG_RECORDS=ON \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY)) -Wno-dev > /dev/null
	cmake --build build/sanitize -j $(JOBS)
	LD_PRELOAD="$(SAN_LIBS)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VORKA_TEST_SANITIZE=1 \
	  PYTHONPATH=$(abspath build/sanitize) $(VPY) -m pytest tests/python -p no:cacheprovider
	@# The core tests with both sanitizers and leak detection. The fork test is
	@# left out: under AddressSanitizer its forked children hang (they fork
	@# while another thread runs, and the sanitizer's runtime is not made for
	@# that); the plain build runs it.
	cmake -S . -B build/sanitize-core -G Ninja $(WARN_FLAGS) -DVORKA_BUILD_MODULE=OFF -DVORKA_BUILD_CORE_TESTS=ON \
	  -DVORKA_SANITIZE=address,undefined -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev > /dev/null
	cmake --build build/sanitize-core -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --test-dir build/sanitize-core --output-on-failure -j $(JOBS) -E 'ChildForkedDuringAFormGetsAWorkingPool'

# Builds and tests against every CPython 3.11 or newer under pyenv.
test-pythons:
	@set -e; found=0; \
	for py in $(PYENV_ROOT)/versions/*/bin/python3; do \
	  [ -x "$$py" ] || continue; \
	  ver=$$($$py -c 'import sys; print("%d.%d" % sys.version_info[:2])'); \
	  ok=$$($$py -c 'import sys; print(int(sys.version_info >= (3, 11)))'); \
	  [ "$$ok" = 1 ] || continue; \
	  found=1; \
	  echo "== CPython $$ver"; \
	  scripts/bootstrap --test $$py .venv-$$ver; \
	  PATH=$(CURDIR)/.venv-$$ver/bin:$$PATH .venv-$$ver/bin/python -m pip install -q \
	    --disable-pip-version-check --no-build-isolation . ; \
	  PATH=$(CURDIR)/.venv-$$ver/bin:$$PATH .venv-$$ver/bin/python -m pytest tests/python; \
	done; \
	[ "$$found" = 1 ] || { echo "no CPython 3.11 or newer under $(PYENV_ROOT)"; exit 1; }

# A wheel for this interpreter in dist/, repaired by auditwheel: the shared
# libraries the extension links (PCRE2, and Abseil when it is linked
# dynamically) are copied into it under vorka.libs/ and the extension's RPATH
# points there, so the wheel installs where those libraries are missing. The
# build reuses the build directory of `make build`. manylinux_2_34 is the most
# compatible tag the extension's symbol versions allow with this toolchain
# (`auditwheel show build/wheel/*.whl` tells); WHEEL_PLAT=auto lets auditwheel
# pick.
WHEEL_PLAT ?= manylinux_2_34_x86_64
wheel: setup
	rm -rf build/wheel
	$(VPY) -m pip wheel -q --disable-pip-version-check --no-build-isolation --no-deps -w build/wheel .
	rm -f dist/vorka-*.whl
	auditwheel repair -w dist --plat $(WHEEL_PLAT) build/wheel/vorka-*.whl

# The repaired wheel installed into a fresh venv and imported there.
test-wheel: wheel
	VORKA_TEST_WHEEL=1 $(VPY) -m pytest tests/python/test_wheel.py

# The core and its concurrency tests built with ThreadSanitizer (own build
# tree, tests/core/tsan). The first run puts every parallel form on its
# calling thread (VORKA_NUM_THREADS=1), so all concurrency is plain threads of
# the tests; the second runs the forms on the worker pool as well. The pool is
# ours and built with the sanitizer too, so it sees every hand-over.
TSAN_OPTIONS_BASE = halt_on_error=1 second_deadlock_stack=1
.PHONY: test-tsan
test-tsan: setup
	cmake -S tests/core/tsan -B build/tsan -G Ninja $(WARN_FLAGS) -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev > /dev/null
	cmake --build build/tsan -j $(JOBS)
	VORKA_NUM_THREADS=1 TSAN_OPTIONS="$(TSAN_OPTIONS_BASE)" build/tsan/vorka_tsan_tests
	VORKA_NUM_THREADS=3 TSAN_OPTIONS="$(TSAN_OPTIONS_BASE)" build/tsan/vorka_tsan_tests

# Interoperability: LibreOffice, headless, opens what vorka.xlsx.write
# produces and converts it to CSV and PDF, and vorka.xlsx.read reads what
# LibreOffice converts from .ods and CSV (tests/interop). LibreOffice is
# installed here rather than by bootstrap: nothing else needs it.
INTEROP_DEBS = libreoffice-calc-nogui
.PHONY: test-interop
test-interop: build
	@scripts/install-debs $(INTEROP_DEBS)
	$(VPY) -m pytest tests/interop -p no:cacheprovider

# The Python stress test at full size (at least 100,000 operations).
.PHONY: stress
stress: build
	VORKA_STRESS_FULL=1 $(VPY) -m pytest tests/python/test_stress.py -p no:cacheprovider

# libFuzzer targets (fuzz/) built with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer, each run for FUZZ_SECONDS from its seed corpus.
# Crashes and mismatches are written to build/fuzz/findings/. clang and its
# fuzzer runtime are installed here rather than by bootstrap: no other target
# needs them.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = fuzz_value_text fuzz_letter_coordinate fuzz_json_writer fuzz_pattern fuzz_xlsx_writer fuzz_sheet_scanner fuzz_xlsx_reader
FUZZ_DEBS = clang-14 libclang-rt-14-dev libexpat1-dev
.PHONY: fuzz
fuzz: setup
	@scripts/install-debs $(FUZZ_DEBS)
	cmake -S fuzz -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo -Wno-dev > /dev/null
	cmake --build build/fuzz -j $(JOBS)
	@mkdir -p build/fuzz/findings
	@for t in $(FUZZ_TARGETS); do \
	  echo "== $$t ($(FUZZ_SECONDS) s)"; \
	  mkdir -p build/fuzz/corpus/$$t; \
	  rc=0; build/fuzz/$$t -max_total_time=$(FUZZ_SECONDS) -timeout=20 -rss_limit_mb=2048 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/findings/$$t- build/fuzz/corpus/$$t fuzz/seeds/$$t > build/fuzz/$$t.log 2>&1 || rc=$$?; \
	  grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|Done [0-9]+ runs)" build/fuzz/$$t.log; \
	  if [ $$rc -ne 0 ]; then tail -n 60 build/fuzz/$$t.log; exit $$rc; fi; \
	done

# The peers of the benchmarks: Python packages in .venv, and libxlsxwriter
# for the C writer of the .xlsx benchmark (bench/cpp/xlsxwriter_peer.c),
# which no other target needs.
BENCH_DEBS = libxlsxwriter-dev
bench: build
	@scripts/install-debs $(BENCH_DEBS)
	$(VPY) -m pip install -q --disable-pip-version-check openpyxl orjson XlsxWriter rustpy-xlsxwriter python-calamine fastexcel pyarrow
	$(VPY) bench/run.py --report

# The C++ sources through clang-format (.clang-format) and the Python files
# through ruff (pyproject.toml): `format` rewrites them, `format-check` fails
# on any difference or lint finding and changes nothing.
CXX_SOURCES = $(shell git ls-files '*.cpp' '*.h')
.PHONY: format format-check
format: setup
	$(VENV)/bin/clang-format -i $(CXX_SOURCES)
	$(VENV)/bin/ruff check --fix .
	$(VENV)/bin/ruff format .

format-check: setup
	$(VENV)/bin/clang-format --dry-run --Werror $(CXX_SOURCES)
	$(VENV)/bin/ruff check .
	$(VENV)/bin/ruff format --check .

clean:
	rm -rf build dist
