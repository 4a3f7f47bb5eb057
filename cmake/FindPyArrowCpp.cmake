# Arrow C++ as shipped inside the pyarrow wheel: headers from pyarrow.get_include(), the shared
# library linked by its versioned file name (libarrow.so.<major>00) so that the dependency is on
# exactly the ABI of the pinned major version. At run time the extension module finds it through
# an RPATH relative to itself ($ORIGIN/pyarrow), since it is installed next to the pyarrow package.
#
# The directories come from asking ${Python_EXECUTABLE} unless PYARROW_INCLUDE_DIR and
# PYARROW_LIBRARY_DIR are given: a cross build names those of the target's pyarrow, which the
# host's interpreter cannot import.
if(NOT PYARROW_INCLUDE_DIR OR NOT PYARROW_LIBRARY_DIR)
  execute_process(
    COMMAND ${Python_EXECUTABLE} -c "import pyarrow as pa; print(pa.get_include()); print(pa.get_library_dirs()[0])"
    OUTPUT_VARIABLE _pa_out RESULT_VARIABLE _pa_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _pa_rc EQUAL 0)
    message(FATAL_ERROR "pyarrow is not importable by ${Python_EXECUTABLE}; install it with pip")
  endif()
  string(REPLACE "\n" ";" _pa_lines "${_pa_out}")
  list(GET _pa_lines 0 PYARROW_INCLUDE_DIR)
  list(GET _pa_lines 1 PYARROW_LIBRARY_DIR)
endif()
# The major version as the headers declare it, the same for every way of finding them.
file(STRINGS "${PYARROW_INCLUDE_DIR}/arrow/util/config.h" _pa_major_line
     REGEX "^#define ARROW_VERSION_MAJOR [0-9]+")
string(REGEX MATCH "[0-9]+$" PYARROW_MAJOR "${_pa_major_line}")
set(PYARROW_ARROW_SONAME "libarrow.so.${PYARROW_MAJOR}00")
find_file(PYARROW_ARROW_LIBRARY ${PYARROW_ARROW_SONAME} PATHS ${PYARROW_LIBRARY_DIR} NO_DEFAULT_PATH
          NO_CMAKE_FIND_ROOT_PATH)
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(PyArrowCpp DEFAULT_MSG PYARROW_ARROW_LIBRARY PYARROW_INCLUDE_DIR)
if(PyArrowCpp_FOUND AND NOT TARGET PyArrow::arrow)
  add_library(PyArrow::arrow SHARED IMPORTED)
  set_target_properties(PyArrow::arrow PROPERTIES
    IMPORTED_LOCATION ${PYARROW_ARROW_LIBRARY}
    IMPORTED_SONAME ${PYARROW_ARROW_SONAME}
    INTERFACE_INCLUDE_DIRECTORIES ${PYARROW_INCLUDE_DIR})
endif()
