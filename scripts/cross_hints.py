"""Prints the CMake cache settings a cross build takes from the interpreter it builds for, one
NAME=VALUE per line: run it with that interpreter (under emulation) and hand them to cmake as -D
options, or to the wheel build as cmake.define config settings.

A cross build cannot ask its host's Python: that one would name x86_64 extension suffixes and
headers. The CPython headers are the sysroot's (Debian's arm64 development package), given by the
caller as the first argument; paths of the environment's packages are the same on the host."""
import sys
import sysconfig

import numpy
import pyarrow

sysroot = sys.argv[1]
version = "%d.%d" % sys.version_info[:2]
print(f"Python_SOABI={sysconfig.get_config_var('SOABI')}")
print(f"Python_INCLUDE_DIR={sysroot}/usr/include/python{version}")
print(f"Python_NumPy_INCLUDE_DIR={numpy.get_include()}")
print(f"PYARROW_INCLUDE_DIR={pyarrow.get_include()}")
print(f"PYARROW_LIBRARY_DIR={pyarrow.get_library_dirs()[0]}")
