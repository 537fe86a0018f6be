# The README's commands: `make demo` runs the sample evaluation, `make test` runs every test.
PYTHON ?= python3
VENV   := .venv
PY     := $(VENV)/bin/python
JOBS   ?= $(shell nproc)
export PATH := $(CURDIR)/$(VENV)/bin:$(PATH)
PROJECT_VERSION := $(shell sed -n 's/^version = "\(.*\)"/\1/p' pyproject.toml)

.PHONY: all deps deps-browser venv build test lock test-latest test-oldest test-cpp asan-build test-asan test-py test-py-asan test-props-long demo stand-ins bench wheel sdist wheel-check readme-check clean

all: build

deps:
	@tools/install-deps.sh

deps-browser:
	@tools/install-deps.sh browser

# The development set: ranges in requirements-dev.txt, exact versions and hashes in the lock, which
# is what `make test`, `make demo` and CI install. `make lock` re-resolves it from the ranges.
LOCK   := requirements-dev.lock

$(VENV)/.stamp: $(LOCK)
	@echo "creating $(VENV) with the locked Python packages of $(LOCK) (about a minute)"
	rm -rf $(VENV)
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q --require-hashes -r $(LOCK)
	touch $@

venv: deps $(VENV)/.stamp

build: venv
	@echo "building the extension and installing it into $(VENV) (about 40 s the first time, seconds after)"
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip install -q --no-build-isolation .

test-cpp: venv
	cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXTENSION=OFF
	cmake --build build/cpp -j $(JOBS)
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

# One sanitized build serves the C++ tests and the extension the Python suite runs against;
# -O1 keeps the Python run quick while assertions stay on.
asan-build: venv
	cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
	  -DQUORVEL_SANITIZE=ON -DQUORVEL_BUILD_TESTS=ON -DQUORVEL_BUILD_EXTENSION=ON \
	  -DPython_EXECUTABLE=$(CURDIR)/$(PY) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir) \
	  -DSKBUILD_PROJECT_VERSION=$(PROJECT_VERSION)
	cmake --build build/asan -j $(JOBS)

test-asan: asan-build
	ctest --test-dir build/asan --output-on-failure -j $(JOBS)

test-py: build deps-browser
	$(PY) -m pytest -q

# The Python suite once more, against the extension built with ASan+UBSan.
test-py-asan: asan-build deps-browser
	rm -rf build/asan-pkg && mkdir -p build/asan-pkg && cp -r python/quorvel build/asan-pkg/
	cp build/asan/_core*.so build/asan-pkg/quorvel/
	tools/run-sanitized.sh $(CURDIR)/$(PY) -m pytest -q -p no:cacheprovider --capture=sys

# The property tests run far longer than in `make test`.
test-props-long: build
	HYPOTHESIS_PROFILE=long $(PY) -m pytest -q --timeout 3600 tests/python/test_properties.py

test: test-cpp test-asan test-py test-py-asan

# Re-resolves the lock from the ranges of requirements-dev.txt: the newest versions they allow.
lock: $(VENV)/.stamp
	$(VENV)/bin/uv pip compile --quiet --upgrade --generate-hashes --python-version 3.11 \
	    --custom-compile-command "make lock" --output-file $(LOCK) requirements-dev.txt

# The Python tests in a venv of their own against the newest versions the ranges allow, so that
# an incompatible release is found here first, not by a new user.
LATEST := .venv-latest
test-latest: deps deps-browser
	rm -rf $(LATEST)
	$(PYTHON) -m venv $(LATEST)
	$(LATEST)/bin/python -m pip install -q --upgrade -r requirements-dev.txt
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(LATEST)/bin/python -m pip install -q --no-build-isolation -C build-dir=build/wheel-latest .
	$(LATEST)/bin/python -m pytest -q -p no:cacheprovider

# The Python tests against the lowest versions that pyproject.toml allows for the runtime
# dependencies and the extras (the development tools resolved around them). The peers of the
# bench ("# peer" in requirements-dev.txt) need newer releases than those, and are left out: the
# tests that use them skip.
OLDEST := .venv-oldest
test-oldest: venv deps-browser
	mkdir -p build/oldest
	grep -v '# peer' requirements-dev.txt > build/oldest/tools.txt
	$(VENV)/bin/uv pip compile --quiet --python-version 3.11 --resolution lowest-direct --all-extras \
	    --output-file build/oldest/runtime.txt pyproject.toml
	$(VENV)/bin/uv pip compile --quiet --python-version 3.11 --constraint build/oldest/runtime.txt \
	    --output-file build/oldest/dev.txt build/oldest/tools.txt build/oldest/runtime.txt
	rm -rf $(OLDEST)
	$(PYTHON) -m venv $(OLDEST)
	$(OLDEST)/bin/python -m pip install -q -r build/oldest/dev.txt
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(OLDEST)/bin/python -m pip install -q --no-build-isolation --no-deps -C build-dir=build/wheel-oldest .
	$(OLDEST)/bin/python -m pytest -q -p no:cacheprovider

demo: build
	$(PY) devstack/demo.py

# The stand-ins in the foreground for trying the module by hand: prints the shell lines to paste
# and writes config.py here; Ctrl-C stops them.
stand-ins: build
	@$(PY) devstack/stand_ins.py

# The benchmarks find the test settings module `config`, the stand-ins and each other here.
bench: build
	PYTHONPATH=$(CURDIR)/tests/python/support:$(CURDIR)/devstack:$(CURDIR)/tests/python:$(CURDIR)/bench $(PY) bench/run.py

# A binary wheel that installs without a compiler or system packages, into build/dist.
wheel: venv
	JOBS=$(JOBS) $(PY) tools/wheel.py build/dist

# The source distribution, into build/dist; a wheel is built from it alone to show it is complete.
sdist: venv
	rm -f build/dist/quorvel-*.tar.gz
	$(PY) -m build --sdist --no-isolation --outdir build/dist .
	rm -rf build/sdist-check
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PY) -m pip wheel -q --no-deps --no-build-isolation \
	    -w build/sdist-check build/dist/quorvel-*.tar.gz
	rm -rf build/sdist-check
	@ls build/dist/quorvel-*.tar.gz

# The wheel installed and smoke-tested on a bare Debian 12 system (needs root and the archive).
wheel-check: wheel
	@tools/install-deps.sh wheel-check
	tests/wheel/check.sh build/dist/quorvel-*.whl

# The README followed on a bare Debian 12 root: build from source, then every example against
# `make stand-ins` (needs root, the archive and PyPI; several minutes).
readme-check:
	@tools/install-deps.sh wheel-check
	tests/readme/check.sh

clean:
	rm -rf build $(VENV)
