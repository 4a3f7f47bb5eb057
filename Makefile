# make demo   - build and install the module, run the main job (examples/demo.py)
# make test   - build and run the C++ tests (ctest) and the Python tests (pytest)
# make bench  - benchmarks, each printing a ratio against a baseline measured in the same run
# make asan   - the C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer
# make wheel  - a wheel in dist/ that carries its oneTBB and zstd (auditwheel); Arrow stays pyarrow's
# make wheels - such a wheel for each supported CPython (PY_VERSIONS), each built in its own
#               environment and tree under build/pyX.Y/
# make fuzz   - install clang 16, build the libFuzzer targets (ASan+UBSan) and run each for
#               FUZZ_SECONDS (default 60); fails on any crash, leak or timeout
# make test-aarch64  - cross-compile for aarch64 and run the C++ tests and the Python tests under
#                      qemu-aarch64 (build/aarch64/: Debian's arm64 packages, an arm64 CPython 3.11)
# make wheel-aarch64 - a repaired manylinux aarch64 wheel in dist/, smoke-tested under qemu-aarch64
PYTHON ?= python3
JOBS ?= $(shell nproc)
CMAKE_COMMON = -G Ninja -DPython_EXECUTABLE=$(shell command -v $(PYTHON))

FUZZ_SECONDS ?= 60
# The supported CPython versions. `make test` runs the full suite on $(PYTHON) and checks the
# wheels of the others (built, installed into a fresh environment, smoke-tested).
PY_VERSIONS ?= 3.11 3.12 3.13
PY_VERSION = $(shell $(PYTHON) -c 'import sys; print("%d.%d" % sys.version_info[:2])')
OTHER_VERSIONS = $(filter-out $(PY_VERSION),$(PY_VERSIONS))
PYBIN = $(shell $(PYTHON) -c 'import sysconfig; print(sysconfig.get_path("scripts"))')

.PHONY: all setup cpp install test test-cpp test-py test-types test-wheel demo bench asan fuzz clean wheel \
        wheels $(addprefix wheel-,$(PY_VERSIONS)) $(addprefix test-wheel-,$(PY_VERSIONS)) \
        setup-aarch64 cpp-aarch64 test-aarch64 wheel-aarch64

all: install

setup:
	@PYTHON=$(PYTHON) scripts/setup.sh

cpp: setup
	cmake -S . -B build/cpp $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release -DNERIT_BUILD_MODULE=OFF
	cmake --build build/cpp -j $(JOBS)

install: setup
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip install -q --no-build-isolation --no-deps .

test-cpp: cpp
	ctest --test-dir build/cpp --output-on-failure -j $(JOBS)

test-py: install
	$(PYTHON) -m pytest -q tests

# The stubs against the built module, and the examples against the stubs.
test-types: install
	$(PYTHON) -m mypy.stubtest nerit_core
	$(PYTHON) -m mypy examples

# The repaired wheel in a fresh environment with only its declared dependencies, then imported
# in each layout pip makes (pyarrow beside it or in the base, --user, --target).
test-wheel: wheel
	PYTHON=$(PYTHON) scripts/check_wheel.sh
	PYTHON=$(PYTHON) scripts/check_layouts.sh

# The same for the wheel of another version (make wheel-X.Y test-wheel-X.Y).
$(addprefix test-wheel-,$(PY_VERSIONS)): test-wheel-%: wheel-%
	PYTHON=$(PYTHON) scripts/check_wheel.sh $*

test: test-cpp test-py test-types test-wheel $(addprefix test-wheel-,$(OTHER_VERSIONS))

# Built in the same tree as `install`, so after it only the packing and the repair run.
wheel: setup
	rm -rf build/wheel-raw
	CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q --no-build-isolation --no-deps -w build/wheel-raw .
	PATH="$(PYBIN):$$PATH" $(PYTHON) -m auditwheel repair --exclude 'libarrow*.so*' -w dist build/wheel-raw/nerit_core-*.whl

wheels: $(addprefix wheel-,$(PY_VERSIONS))

$(addprefix wheel-,$(PY_VERSIONS)): wheel-%: setup
	PYTHON=$(PYTHON) JOBS=$(JOBS) scripts/build_wheel.sh $*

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

# aarch64 on this x86_64 machine: Debian's cross compiler against the arm64 packages unpacked into
# build/aarch64/sysroot, run under qemu-aarch64 with an arm64 CPython 3.11 whose environment,
# build/aarch64/venv, holds the aarch64 wheels of NumPy, pyarrow and the test requirements
# (scripts/setup_aarch64.sh). The Python side of the cross build comes from that interpreter
# (scripts/cross_hints.py), never from $(PYTHON), which only writes the tests' POD5 files.
AARCH64 = build/aarch64
AARCH64_PY = $(AARCH64)/venv/bin/python
AARCH64_SITE = $(AARCH64)/venv/lib/python3.11/site-packages
AARCH64_HINTS = $(AARCH64_PY) scripts/cross_hints.py $(CURDIR)/$(AARCH64)/sysroot
# Tests that need what the aarch64 environment lacks: PyTorch and pysam.
AARCH64_PYTEST_SKIP = --ignore=tests/test_torch_loader.py --ignore=tests/test_bam_to_chunks.py

setup-aarch64: setup
	@PYTHON=$(PYTHON) scripts/setup_aarch64.sh

# The libraries, their C++ tests and the module, which is installed into the aarch64 environment.
cpp-aarch64: setup-aarch64
	cmake -S . -B $(AARCH64)/cmake $(CMAKE_COMMON) -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake \
	  -DCMAKE_BUILD_TYPE=Release $$($(AARCH64_HINTS) | sed "s/^/-D/")
	cmake --build $(AARCH64)/cmake -j $(JOBS)
	cmake --install $(AARCH64)/cmake --prefix $(AARCH64_SITE) >/dev/null

test-aarch64: cpp-aarch64
	ctest --test-dir $(AARCH64)/cmake --output-on-failure -j $(JOBS)
	$(AARCH64_PY) -m pytest -q -p no:cacheprovider $(AARCH64_PYTEST_SKIP) tests

# The wheel, built as `make wheel` builds one but with the toolchain file, the aarch64 environment's
# Python settings instead of the host interpreter's, and the platform tag of the target; in the tree
# of cpp-aarch64 (its tests kept), so that after test-aarch64 only the packing runs. auditwheel
# finds oneTBB and zstd in the sysroot and puts them into the wheel; Arrow stays pyarrow's. It
# chooses the tag itself: manylinux_2_35_aarch64, as on x86, since Debian 12's g++ 12 and its
# libstdc++ need GLIBCXX_3.4.30 and glibc 2.34, newer than manylinux_2_28 allows.
wheel-aarch64: setup-aarch64
	rm -rf $(AARCH64)/wheel-raw
	_PYTHON_HOST_PLATFORM=linux-aarch64 CMAKE_BUILD_PARALLEL_LEVEL=$(JOBS) $(PYTHON) -m pip wheel -q \
	  --no-build-isolation --no-deps -w $(AARCH64)/wheel-raw -C build-dir=$(AARCH64)/cmake \
	  -C cmake.define.NERIT_BUILD_TESTS=ON \
	  -C cmake.toolchain-file=cmake/aarch64-linux-gnu.cmake -C cmake.python-hints=false \
	  -C cmake.define.Python_EXECUTABLE=$(shell command -v $(PYTHON)) \
	  $$($(AARCH64_HINTS) | sed "s/^/-Ccmake.define./") .
	PATH="$(PYBIN):$$PATH" $(PYTHON) -m auditwheel repair --exclude 'libarrow*.so*' -w dist \
	  --ldpaths $(CURDIR)/$(AARCH64)/sysroot/usr/lib/aarch64-linux-gnu:$(CURDIR)/$(AARCH64)/sysroot/lib/aarch64-linux-gnu \
	  $(AARCH64)/wheel-raw/nerit_core-*.whl
	PYTHON=$(PYTHON) scripts/check_wheel_aarch64.sh

clean:
	rm -rf build
