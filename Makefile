# make demo   - build and install the module, run the main job (examples/demo.py)
# make test   - build and run the C++ tests (ctest) and the Python tests (pytest)
# make bench  - benchmarks, each printing a ratio against a baseline measured in the same run
# make asan   - the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make wheel  - a wheel in dist/ that carries its oneTBB and zstd (auditwheel); Arrow stays pyarrow's
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

.PHONY: all setup cpp install test test-cpp test-py test-types test-wheel demo bench asan clean wheel
PYBIN = $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))')

all: install

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh

cpp: setup
	cmake -S . -B build/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DNERIT_BUILD_MODULE=OFF
	cmake --build build/cpp -j $(JOBS)

install: setup
	$(PYTHON) -m pip install -q --no-build-isolation --no-deps .

test-cpp: cpp
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

test-py: install
	$(PYTHON) -m pytest -q tests

# The stubs against the built module, and the examples against the stubs.
test-types: install
	$(PYTHON) -m mypy.stubtest nerit_core
	$(PYTHON) -m mypy examples

# The repaired wheel in a fresh environment with only its declared dependencies.
test-wheel: wheel
	PYTHON=$(PYTHON) scripts/check_wheel.sh

test: test-cpp test-py test-types test-wheel

# Built in the same tree as `install`, so after it only the packing and the repair run.
wheel: setup
	rm -rf build/wheel-raw
	$(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w build/wheel-raw .
	PATH="$(PYBIN):$$PATH" $(PYTHON) -m auditwheel repair --exclude 'libarrow*.so*' -w dist build/wheel-raw/nerit_core-*.whl

demo: install
	$(PYTHON) examples/demo.py

bench: cpp install
	$(PYTHON) bench/run.py

asan: setup
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERIT_SANITIZE=ON -DNERIT_BUILD_MODULE=OFF
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

clean:
	rm -rf build
