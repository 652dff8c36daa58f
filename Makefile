# Every target sets itself up (Debian packages, .venv) before it builds.
PYTHON ?= python3
VENV ?= .venv
VPY := $(VENV)/bin/python
export PATH := $(abspath $(VENV))/bin:$(PATH)
PYENV_ROOT ?= $(HOME)/.pyenv
JOBS ?= $(shell nproc)

.PHONY: setup build demo test test-core test-python test-types test-sanitize test-pythons bench clean

setup:
	@scripts/bootstrap $(PYTHON) $(VENV)

# Builds the extension and installs it with the package into .venv.
build: setup
	$(VPY) -m pip install -q --disable-pip-version-check --no-build-isolation .

demo: build
	$(VPY) examples/monthly_report.py

test: build test-core test-python test-types

test-core: setup
	cmake -S . -B build/core -G Ninja -DVORKA_BUILD_MODULE=OFF -DVORKA_BUILD_CORE_TESTS=ON \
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
# are not reported.
SAN_LIBS = $(shell g++ -print-file-name=libasan.so) $(shell g++ -print-file-name=libubsan.so)
test-sanitize: setup
	cmake -S . -B build/sanitize -G Ninja -DVORKA_BUILD_MODULE=ON -DVORKA_SANITIZE=address,undefined \
	  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(abspath $(VPY)) -Wno-dev > /dev/null
	cmake --build build/sanitize -j $(JOBS)
	LD_PRELOAD="$(SAN_LIBS)" ASAN_OPTIONS=detect_leaks=0:abort_on_error=0 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 VORKA_TEST_SANITIZE=1 \
	  PYTHONPATH=$(abspath build/sanitize) $(VPY) -m pytest tests/python -p no:cacheprovider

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
	  scripts/bootstrap $$py .venv-$$ver; \
	  PATH=$(CURDIR)/.venv-$$ver/bin:$$PATH .venv-$$ver/bin/python -m pip install -q \
	    --disable-pip-version-check --no-build-isolation . ; \
	  PATH=$(CURDIR)/.venv-$$ver/bin:$$PATH .venv-$$ver/bin/python -m pytest tests/python; \
	done; \
	[ "$$found" = 1 ] || { echo "no CPython 3.11 or newer under $(PYENV_ROOT)"; exit 1; }

bench: build
	$(VPY) -m pip install -q --disable-pip-version-check openpyxl orjson
	$(VPY) bench/run.py

clean:
	rm -rf build dist
