/* An extension module linked against no runtime library: every runtime
   symbol it uses must come from the executable that loads it. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

int probe_helper_answer(void);

static PyObject *answer(PyObject *self, PyObject *unused) {
  (void)self;
  (void)unused;
  return PyLong_FromLong(probe_helper_answer());
}

static PyMethodDef methods[] = {
    {"answer", answer, METH_NOARGS, "The helper library's answer."},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module = {PyModuleDef_HEAD_INIT, "probe", NULL, -1, methods, NULL, NULL, NULL, NULL};

PyMODINIT_FUNC PyInit_probe(void) { return PyModule_Create(&module); }
