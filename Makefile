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

.PHONY: demo test install inplace bench clean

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

clean:
	rm -rf build $(VENV) src/vesk/**/*.so
