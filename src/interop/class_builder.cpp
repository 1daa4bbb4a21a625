#include "interop/class_builder.h"

#include <algorithm>
#include <string>

#include "interop/expr.h"

namespace interop {
namespace {

#if PY_VERSION_HEX >= 0x030D0000
// Whether `value` is a class whose body this builder made in the module `module_name`.
bool built_here(PyObject* value, PyObject* module_name) {
  if (!PyType_Check(value) || reinterpret_cast<PyTypeObject*>(value)->tp_dict == nullptr)
    return false;
  py::object dict = borrow(reinterpret_cast<PyTypeObject*>(value)->tp_dict);
  PyObject* module = PyDict_GetItemWithError(dict.ptr(), IOP_ID("__module__"));
  if (module == nullptr && PyErr_Occurred())
    throw_error();
  if (module == nullptr || !PyUnicode_CheckExact(module) ||
      PyUnicode_Compare(module, module_name) != 0) {
    return false;
  }
  PyObject* line = PyDict_GetItemWithError(dict.ptr(), IOP_ID("__firstlineno__"));
  if (line == nullptr && PyErr_Occurred())
    throw_error();
  return line != nullptr && PyLong_CheckExact(line);
}

// A class statement records the line it starts on.  These classes have no
// source line: their module is compiled.  They get the ordinal of their body
// in the module instead (1 for the first class, 2 for the next, ...): a
// positive number like a line, which keeps what callers do with it true --
// classes of one module compare in the order they were declared, and a tool
// that indexes lines with it stays in range.  (inspect reads no source for an
// extension module, so it never takes the number for a line.)
py::object first_line(py::handle module_globals, PyObject* module_name) {
  py::object values = steal(PyDict_Values(module_globals.ptr()));
  long ordinal = 1;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
    if (built_here(PyList_GET_ITEM(values.ptr(), i), module_name))
      ++ordinal;
  }
  return steal(PyLong_FromLong(ordinal));
}
#endif

} // namespace

py::object class_namespace(py::handle module_globals, const char* name, const char* doc) {
  py::object ns = new_dict();
  PyObject* found = PyDict_GetItemWithError(module_globals.ptr(), IOP_ID("__name__"));
  if (found == nullptr) {
    if (PyErr_Occurred())
      throw_error();
    raise(PyExc_SystemError, "module namespace without __name__");
  }
  py::object module = borrow(found);
  dict_set(ns, IOP_ID("__module__"), module);
  dict_set(ns, IOP_ID("__qualname__"), py::str(name));
#if PY_VERSION_HEX >= 0x030D0000
  if (PyUnicode_Check(module.ptr()))
    dict_set(ns, IOP_ID("__firstlineno__"), first_line(module_globals, module.ptr()));
#endif
  if (doc != nullptr)
    dict_set(ns, IOP_ID("__doc__"), py::str(doc));
  return ns;
}

void finish_namespace(py::handle ns, std::vector<std::string> assigned) {
#if PY_VERSION_HEX >= 0x030D0000
  // What a class statement lists: every attribute its methods set on self,
  // each once, in sorted order.
  std::sort(assigned.begin(), assigned.end());
  assigned.erase(std::unique(assigned.begin(), assigned.end()), assigned.end());
  py::object names = steal(PyTuple_New(static_cast<Py_ssize_t>(assigned.size())));
  for (size_t i = 0; i < assigned.size(); ++i) {
    PyTuple_SET_ITEM(names.ptr(), static_cast<Py_ssize_t>(i),
                     Py_NewRef(intern(assigned[i].c_str())));
  }
  dict_set(ns, IOP_ID("__static_attributes__"), names);
#else
  (void)ns;
  (void)assigned;
#endif
}

py::object make_class(py::handle metaclass, const char* name, py::handle bases, py::handle ns,
                      py::handle kwargs) {
  py::object args = steal(PyTuple_Pack(3, py::str(name).ptr(), bases.ptr(), ns.ptr()));
  py::object cls = call_tuple(metaclass, args, kwargs);
  // Owned values: the namespace is the caller's dict, which the metaclass may have handed on.
  py::object values = steal(PyDict_Values(ns.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.ptr()); ++i) {
    set_owner(PyList_GET_ITEM(values.ptr(), i), cls);
  }
  return cls;
}

py::object build_class(const ClassSpec& spec, py::handle module_globals, py::handle metaclass,
                       py::handle bases) {
  py::object ns = class_namespace(module_globals, spec.name, spec.doc);
  std::vector<std::string> assigned;
  for (const Member& member : spec.members) {
    py::object value = member.function ? make_function(*member.function, module_globals, spec.name,
                                                       {ns, module_globals})
                                       : evaluate(member.value, {ns, module_globals});
    dict_set(ns, intern(member.name), value);
    if (member.function != nullptr) {
      assigned.insert(assigned.end(), member.function->assigns.begin(),
                      member.function->assigns.end());
    }
  }
  finish_namespace(ns, std::move(assigned));
  py::object cls = make_class(metaclass, spec.name, bases, ns);
  dict_set(module_globals, intern(spec.name), cls);
  return cls;
}

} // namespace interop
