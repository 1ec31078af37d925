// A C++ extension module against the shared C++ library: a thread with
// thread_local objects whose destructors must run when it ends, an exception
// thrown and caught in it, a shared_ptr copied into it (atomic counts) and
// std::random_device. run() returns what it saw.
#include <Python.h>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string ended;

struct Tracked {
  std::string name;
  ~Tracked() { ended += name; }
};

thread_local Tracked first{"a"}, second{"b"};

PyObject *Run(PyObject *, PyObject *) {
  auto shared = std::make_shared<std::vector<int>>(1000, 1);
  long sum = 0;
  std::string seen;
  std::thread worker([&, copy = shared] {
    seen = first.name + second.name;
    for (int v : *copy) sum += v;
    try {
      throw std::runtime_error("thrown");
    } catch (const std::exception &e) {
      seen += std::string(" ") + e.what();
    }
  });
  worker.join();
  std::random_device device;
  unsigned drawn = device();
  std::ostringstream out;
  out << seen << ", ended " << ended << ", sum " << sum << ", uses " << shared.use_count() << ", drawn "
      << (drawn == device() ? "twice the same" : "two");
  return PyUnicode_FromString(out.str().c_str());
}

PyMethodDef methods[] = {{"run", Run, METH_NOARGS, nullptr}, {nullptr, nullptr, 0, nullptr}};
PyModuleDef module = {PyModuleDef_HEAD_INIT, "_corpus_cxx", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__corpus_cxx() { return PyModule_Create(&module); }
