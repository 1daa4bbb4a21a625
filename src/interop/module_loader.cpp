#include "interop/module_loader.h"

#include <cstring>
#include <optional>
#include <utility>

namespace interop {
namespace {

void bind_names(py::handle globals, py::handle module, const char* module_name,
                std::initializer_list<Imported> names) {
  for (const Imported& item : names) {
    PyObject* value = PyObject_GetAttrString(module.ptr(), item.name);
    if (value == nullptr) {
      // Only a missing attribute becomes an ImportError; other errors pass on unchanged.
      if (!PyErr_ExceptionMatches(PyExc_AttributeError))
        throw_error();
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name '%s' from '%s'", item.name, module_name);
      throw_error();
    }
    dict_set(globals, intern(item.alias), steal(value));
  }
}

// Removes sys.modules[name] when it is `module`.  False, with the error
// pending, when a lookup fails: a key that compares equal to the name can run
// any code (and raise anything) from its __eq__.
bool unregister(const char* name, py::handle module) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* key = PyUnicode_FromString(name);
  if (key == nullptr)
    return false;
  bool done = true;
  PyObject* current = PyDict_GetItemWithError(modules, key);
  if (current == nullptr) {
    done = !PyErr_Occurred();
  } else if (current == module.ptr() && PyDict_DelItem(modules, key) < 0) {
    // Gone already: a key's __eq__ took it out during the lookup.
    done = PyErr_ExceptionMatches(PyExc_KeyError) != 0;
    if (done)
      PyErr_Clear();
  }
  Py_DECREF(key);
  return done;
}

// Takes a module whose loading failed out of sys.modules again, while
// `failure` (the loading's error) is being handled.  The removal is tried
// twice, so that one interruption does not leave the half-loaded module
// registered.  An ordinary failure of the removal is forgiven: the loading's
// own error is the one that goes on.  An interrupt (any BaseException that is
// not an Exception) goes on in its place, with `failure` as its context, as it
// would from an except clause; a second one goes on with the first as its.
void forget_module(const char* name, py::handle module, const py::error_already_set& failure) {
  std::optional<py::error_already_set> interrupt;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (unregister(name, module))
      break;
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
      continue;
    }
    py::error_already_set raised;
    chain_context(raised, interrupt ? *interrupt : failure);
    if (interrupt)
      throw raised;
    interrupt.emplace(std::move(raised));
  }
  if (interrupt)
    throw *interrupt;
}

} // namespace

Loader::Loader(py::handle package, std::vector<SubmoduleDef> defs) : package_(package) {
  for (const SubmoduleDef& def : defs) {
    entries_.push_back(Entry{def, State::kNotStarted, py::object()});
  }
}

py::object Loader::new_module(const SubmoduleDef& def) {
  py::object module = steal(PyModule_New(def.name));
  py::object package_name = getattr(package_, IOP_ID("__name__"));
  if (def.doc != nullptr)
    setattr(module, IOP_ID("__doc__"), py::str(def.doc));
  setattr(module, IOP_ID("__package__"), package_name);
  // A spec of the package's own kind, located in the package's file.
  py::object package_spec = getattr(package_, IOP_ID("__spec__"));
  py::object origin = borrow(Py_None);
  if (!is_none(package_spec)) {
    origin = getattr(package_spec, IOP_ID("origin"));
    py::object spec_type = borrow(reinterpret_cast<PyObject*>(Py_TYPE(package_spec.ptr())));
    // The new spec has None as its loader; only `origin` goes by keyword.
    py::object spec =
        call(spec_type, {py::str(def.name), py::none(), origin}, IOP_KWNAMES("origin"));
    setattr(module, IOP_ID("__spec__"), spec);
  }
  if (!is_none(origin))
    setattr(module, IOP_ID("__file__"), origin);
  return module;
}

py::handle Loader::require(const char* name) {
  Entry* entry = nullptr;
  for (Entry& candidate : entries_) {
    if (std::strcmp(candidate.def.name, name) == 0)
      entry = &candidate;
  }
  if (entry == nullptr) {
    PyErr_Format(PyExc_ModuleNotFoundError, "No module named '%s'", name);
    throw_error();
  }
  if (entry->state != State::kNotStarted)
    return entry->module;

  py::object module = new_module(entry->def);
  check(PyDict_SetItemString(PyImport_GetModuleDict(), name, module.ptr()));
  entry->module = module;
  entry->state = State::kLoading;
  try {
    entry->def.exec(*this, py::handle(PyModule_GetDict(module.ptr())));
  } catch (...) {
    // The error travels in the C++ exception; clean up, then let it go on
    // (or the interrupt that came during the clean-up, in its place).
    restore_current_exception();
    py::error_already_set failure;
    entry->state = State::kNotStarted;
    entry->module = py::object();
    forget_module(name, module, failure);
    throw failure;
  }
  entry->state = State::kDone;
  const char* last = std::strrchr(name, '.');
  check(PyObject_SetAttrString(package_.ptr(), last ? last + 1 : name, module.ptr()));
  return entry->module;
}

void Loader::import_module(py::handle globals, const char* name) {
  py::object module = steal(PyImport_ImportModule(name));
  dict_set(globals, intern(name), module);
}

void Loader::from_host(py::handle globals, const char* module,
                       std::initializer_list<Imported> names) {
  bind_names(globals, steal(PyImport_ImportModule(module)), module, names);
}

void Loader::from_package(py::handle globals, const char* module,
                          std::initializer_list<Imported> names) {
  bind_names(globals, require(module), module, names);
}

} // namespace interop
