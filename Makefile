# make demo   - build and install the module, run the main job (examples/demo.py)
# make test   - build and run the C++ tests (ctest) and the Python tests (pytest)
# make bench  - benchmarks, each printing a ratio against a baseline measured in the same run
# make asan   - the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make fuzz   - install clang 16, build the libFuzzer targets (ASan+UBSan) and run each for
#               FUZZ_SECONDS (default 60); fails on any crash, leak or timeout
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

FUZZ_SECONDS ?= 60

.PHONY: all setup cpp install test test-cpp test-py demo bench asan fuzz clean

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

test: test-cpp test-py

demo: install
	$(PYTHON) examples/demo.py

bench: cpp install
	$(PYTHON) bench/run.py

asan: setup
	cmake -S . -B build/asan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERIT_SANITIZE=ON -DNERIT_BUILD_MODULE=OFF
	cmake --build build/asan -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build/asan --output-on-failure -j $(JOBS)

# No compiler launcher: ccache does not see the coverage ignore list the objects depend on.
fuzz:
	@PYTHON=$(PYTHON) scripts/setup.sh fuzz
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNERIT_FUZZ=ON \
	  -DNERIT_BUILD_MODULE=OFF -DNERIT_BUILD_TESTS=OFF -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DCMAKE_CXX_COMPILER_LAUNCHER= -DCMAKE_C_COMPILER_LAUNCHER=
	cmake --build build/fuzz -j $(JOBS) --target fuzz_targets
	FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/run_fuzz.sh

clean:
	rm -rf build
