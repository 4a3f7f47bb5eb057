# Cross build for 64-bit ARM Linux on an x86_64 Debian machine: Debian's cross compiler
# (g++-aarch64-linux-gnu, with its own C and C++ runtime) and the arm64 packages of our
# dependencies unpacked into NERIT_AARCH64_SYSROOT (scripts/setup_aarch64.sh makes it). Test
# programs run under qemu-aarch64 in user mode, with the sysroot as the root of their libraries.
#
# The Python side is not found by running an interpreter: the Makefile passes the SOABI, the
# CPython and NumPy headers and pyarrow's directories of the aarch64 environment as cache
# variables (scripts/cross_hints.py, run by that environment's interpreter).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT NERIT_AARCH64_SYSROOT)
  set(NERIT_AARCH64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/aarch64/sysroot")
endif()
cmake_path(ABSOLUTE_PATH NERIT_AARCH64_SYSROOT NORMALIZE)
# try_compile projects read this file again: hand them the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES NERIT_AARCH64_SYSROOT)

# Libraries, headers and CMake package files only from the sysroot; programs from the host.
set(CMAKE_FIND_ROOT_PATH "${NERIT_AARCH64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The sysroot's libraries need their own dependencies at link time (oneTBB's hwloc binding, ...).
set(_nerit_libdirs "${NERIT_AARCH64_SYSROOT}/usr/lib/aarch64-linux-gnu:${NERIT_AARCH64_SYSROOT}/lib/aarch64-linux-gnu")
foreach(kind EXE SHARED MODULE)
  set(CMAKE_${kind}_LINKER_FLAGS_INIT "-Wl,-rpath-link,${_nerit_libdirs}")
endforeach()

# ctest (and gtest_discover_tests) start every test program through this, with the options that
# scripts/aarch64_env.sh gives the Python environments' interpreter (the reasons are there):
# the guest's address space reserved, the sysroot, and NERIT_EMULATOR for tests to skip on.
find_program(NERIT_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${NERIT_QEMU_AARCH64};-R;64G;-L;${NERIT_AARCH64_SYSROOT};-E;NERIT_EMULATOR=qemu-aarch64")
