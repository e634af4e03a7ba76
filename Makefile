# make demo: build the package in .venv and run the main job on the sample data.
# make test: build the package in .venv and run the whole test suite.
# PYTHON=/path/to/python3.x picks the interpreter (3.13 or newer).
# WERROR=1 turns compiler warnings into errors (the project's CI does; a
# user's newer compiler may warn about what ours does not).

PYTHON ?= $(shell ./tools/find-python)
VENV := .venv
VPY := $(VENV)/bin/python
WERROR ?= 0
CMAKE_WERROR := $(if $(filter 1 ON on yes YES true,$(WERROR)),ON,OFF)
# One stamp per warning policy, so that switching it rebuilds.
STAMP := $(VENV)/.vesk-installed-werror-$(CMAKE_WERROR)
SOURCES := $(shell find src -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.py' \) 2>/dev/null) \
           CMakeLists.txt pyproject.toml

.PHONY: demo test install inplace bench clean test-debug sanitize fuzz

demo: $(STAMP)
	$(VPY) -m vesk demo

test: $(STAMP)
	$(VPY) -m pytest -q

install: $(STAMP)

$(VPY):
	@test -n "$(PYTHON)" || { echo "no CPython >= 3.13 found; set PYTHON=" >&2; exit 1; }
	$(PYTHON) -m venv $(VENV)
	$(VPY) -m pip install -q --upgrade pip

$(STAMP): $(VPY) $(SOURCES)
	$(VPY) -m pip install -q ".[test]" -C cmake.define.VESK_WERROR=$(CMAKE_WERROR)
	@rm -f $(VENV)/.vesk-installed-werror-*
	@touch $(STAMP)

# Development: build the named modules into the source tree (PYTHONPATH=src).
MODULES ?= base linestring kernels quadtree ambrel
inplace: $(VPY)
	$(VPY) -m pip install -q scikit-build-core cmake ninja numpy pytest
	./tools/build-inplace $(MODULES)

bench: $(STAMP)
	for b in bench/*.py; do $(VPY) $$b || exit 1; done

# make test-debug PYTHON=/path/to/python3.x-dbg: the suite on a debug build of
# CPython (Py_DEBUG), in a virtual environment of its own; with it the
# hostile-input table runs under the interpreter's assertions and the
# reference-leak test counts references. A debug interpreter without
# ensurepip needs the environment made first (see README).
DEBUG_VENV := .venv-debug
test-debug:
	@test -n "$(PYTHON)" || { echo "make test-debug: set PYTHON= to a debug interpreter" >&2; exit 1; }
	@$(PYTHON) -c 'import sys; sys.gettotalrefcount' 2>/dev/null || \
	  { echo "make test-debug: $(PYTHON) is not a debug build (Py_DEBUG)" >&2; exit 1; }
	@test -x $(DEBUG_VENV)/bin/python || $(PYTHON) -m venv $(DEBUG_VENV)
	$(DEBUG_VENV)/bin/python -m pip install -q ".[test]" -C cmake.define.VESK_WERROR=$(CMAKE_WERROR) -C build-dir=build/debug
	$(DEBUG_VENV)/bin/python -m pytest -q -p no:cacheprovider

# make sanitize: the suite with the extension modules built under
# AddressSanitizer and UndefinedBehaviorSanitizer (any report fails the run).
# A malloc the tests make fail on purpose returns null (MemoryError) rather
# than ending in an ASan report; tests that cannot hold under ASan skip with
# their reason (VESK_SANITIZER, tests/conftest.py); native output reaches the
# terminal, so a report is seen even when it ends the process.
SAN_VENV := .venv-sanitize
SAN_FLAGS := -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
sanitize:
	@test -x $(SAN_VENV)/bin/python || $(PYTHON) -m venv $(SAN_VENV)
	$(SAN_VENV)/bin/python -m pip install -q ".[test]" -C build-dir=build/sanitize \
	  -C "cmake.define.CMAKE_CXX_FLAGS=$(SAN_FLAGS)" -C "cmake.define.CMAKE_MODULE_LINKER_FLAGS=$(SAN_FLAGS)"
	LD_PRELOAD="$$(c++ -print-file-name=libasan.so) $$(c++ -print-file-name=libubsan.so)" \
	  VESK_SANITIZER=address ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:allocator_may_return_null=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  PYTHONMALLOC=malloc $(SAN_VENV)/bin/python -m pytest -q -p no:cacheprovider --capture=sys

# make fuzz: atheris over field construction from GeoJSON-like dicts, the
# queries and unpickling (FUZZ_SECONDS long; the suite runs a short round).
FUZZ_SECONDS ?= 600
fuzz: $(STAMP)
	$(VPY) -m pip install -q atheris
	$(VPY) tests/fuzz_field.py -max_total_time=$(FUZZ_SECONDS) -rss_limit_mb=4096

clean:
	rm -rf build $(VENV) $(DEBUG_VENV) $(SAN_VENV) src/vesk/**/*.so
