// A function implemented in C++ that behaves like a Python function.
//
// It carries a declared signature (parameter names, defaults, annotations,
// a `**kwargs` collector), binds its arguments with the host's own rules and
// error texts, binds to instances through `__get__` like a function, exposes
// `__signature__`, `__annotations__`, `__defaults__`, `__globals__` and the
// usual naming attributes, and knows the class it was defined in so that the
// implementation can chain through `super()` along the instance's MRO.
#pragma once

#include <vector>

#include "interop/object.h"

namespace interop {

struct Param {
  const char* name;
  // Annotation expression (see expr.h); nullptr: not annotated.
  const char* annotation = nullptr;
  // Default expression; nullptr: required.
  const char* default_value = nullptr;
  // The `**name` collector of further keyword arguments.
  bool var_keyword = false;
};

inline Param var_keyword(const char* name) {
  return Param{name, nullptr, nullptr, true};
}

class Call;
using Impl = py::object (*)(const Call& call);

struct FunctionSpec {
  const char* name;
  std::vector<Param> params; // the collector, if any, comes last
  const char* returns;       // annotation expression; nullptr: none
  const char* doc;
  Impl impl;
  // Whatever the implementation needs to tell its declarations apart.
  const void* data = nullptr;
  // The attributes the implementation sets on its first argument (`self.x = ...`), which a
  // class statement lists in the class's `__static_attributes__`.
  std::vector<const char*> assigns = {};
};

// What an implementation sees: one bound value per declared parameter (the
// collector is a fresh dict), and the function object itself.
class Call {
public:
  Call(PyObject* function, PyObject* const* args) : function_(function), args_(args) {}

  py::handle operator[](size_t index) const { return args_[index]; }
  py::handle function() const { return function_; }
  // The `data` of the declaration.
  const void* data() const;

  // The defining module's namespace.
  py::handle globals() const;
  // A name as the function's code would see it: module namespace, then builtins.
  py::object global(PyObject* name) const;
  // super(<defining class>, obj), the object a zero-argument super() gives.
  py::object super(py::handle obj) const;

private:
  PyObject* function_;
  PyObject* const* args_;
};

// Makes a function from its declaration.  Annotations and defaults are
// evaluated once, now, in `namespaces` (for a method: the class body being
// built, then the module namespace).  `qualname_prefix` is the defining
// class's qualified name, or nullptr for a module-level function.
py::object make_function(const FunctionSpec& spec, py::handle module_globals,
                         const char* qualname_prefix, std::initializer_list<py::handle> namespaces);

bool is_native_function(py::handle obj);
// Records the defining class; a function that already has one keeps it.
void set_owner(py::handle function, py::handle owner);

} // namespace interop
