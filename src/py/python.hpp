#pragma once
// Every translation unit of the module includes the interpreter and NumPy through this header so
// that they all share one NumPy API table (imported once, in numpy.cpp, at module execution).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL nerit_ARRAY_API
#ifndef NERIT_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
