"""Native core for modified-base detection: bulk POD5 signal reading and chunk extraction."""
# The extension links the Arrow C++ library inside the pyarrow package, and its run path finds
# that only when pyarrow sits beside this package. pip also puts them apart: pyarrow in the base
# interpreter of a --system-site-packages environment, in the user site or a --target directory
# while this package is elsewhere. Importing pyarrow first loads its library from wherever it is,
# and the extension's reference to it then resolves to the copy already in the process.
import pyarrow as _pyarrow  # noqa: F401

from nerit_core._native import *  # noqa: F401,F403  (all of __all__, private test hooks too)
from nerit_core._native import __all__  # noqa: F401

del _pyarrow
