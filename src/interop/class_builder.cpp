/*
 * Turns a class description into a live Python class. build_class fills a namespace that
 * class_namespace has begun, evaluating constants and making functions in declared order;
 * make_class then calls the metaclass and tells the namespace's native functions which class owns
 * them. The owner is set last because the class does not exist while its methods are being made.
 */
#include "interop/class_builder.h"

#include "interop/expr.h"

namespace interop {

py::object class_namespace(py::handle module_globals, const char* name, const char* doc) {
  py::object ns = new_dict();
  PyObject* module = PyDict_GetItemWithError(module_globals.ptr(), IOP_ID("__name__"));
  if (module == nullptr) {
    // A missing key gives null with no error set, so a failed lookup is told apart first.
    if (PyErr_Occurred())
      throw_error();
    raise(PyExc_SystemError, "module namespace without __name__");
  }
  dict_set(ns, IOP_ID("__module__"), module);
  dict_set(ns, IOP_ID("__qualname__"), py::str(name));
  if (doc != nullptr)
    dict_set(ns, IOP_ID("__doc__"), py::str(doc));
  return ns;
}

py::object make_class(py::handle metaclass, const char* name, py::handle bases, py::handle ns,
                      py::handle kwargs) {
  py::object args = steal(PyTuple_Pack(3, py::str(name).ptr(), bases.ptr(), ns.ptr()));
  py::object cls = call_tuple(metaclass, args, kwargs);
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(ns.ptr(), &pos, &key, &value)) {
    // `type` copies the namespace but not the functions in it, so this reaches the class's own
    // methods.
    set_owner(value, cls);
  }
  return cls;
}

py::object build_class(const ClassSpec& spec, py::handle module_globals, py::handle metaclass,
                       py::handle bases) {
  py::object ns = class_namespace(module_globals, spec.name, spec.doc);
  for (const Member& member : spec.members) {
    // The unfinished namespace is searched first, so a member can refer to one declared before it.
    py::object value = member.function ? make_function(*member.function, module_globals, spec.name,
                                                       {ns, module_globals})
                                       : evaluate(member.value, {ns, module_globals});
    dict_set(ns, intern(member.name), value);
  }
  py::object cls = make_class(metaclass, spec.name, bases, ns);
  dict_set(module_globals, intern(spec.name), cls);
  return cls;
}

} // namespace interop
