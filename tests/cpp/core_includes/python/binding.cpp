// The binding may include Python.
#include <Python.h>
