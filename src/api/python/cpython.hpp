#pragma once
// The one place the binding layer includes Python.h: it has to come before any standard header
// (it sets feature-test macros), and every unit must agree on PY_SSIZE_T_CLEAN.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
