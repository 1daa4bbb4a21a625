// Classes made the way a class statement makes them: a namespace filled in
// declaration order (__module__, __qualname__, __doc__, then the body), the
// metaclass called with it, and the name bound in the module.
#pragma once

#include <string>
#include <vector>

#include "interop/native_function.h"

namespace interop {

// One entry of a class body: a constant (a value expression) or a method.
struct Member {
  const char* name;
  const char* value;            // for constants
  const FunctionSpec* function; // for methods
};

inline Member constant(const char* name, const char* value) {
  return Member{name, value, nullptr};
}
inline Member method(const FunctionSpec& spec) {
  return Member{spec.name, nullptr, &spec};
}

struct ClassSpec {
  const char* name;
  const char* doc;
  std::vector<Member> members;
};

// The namespace a class body starts with: __module__, __qualname__ (from 3.13
// __firstlineno__) and __doc__.
py::object class_namespace(py::handle module_globals, const char* name, const char* doc);

// What a class body ends with: from 3.13, __static_attributes__, the sorted
// names its methods set on self.
void finish_namespace(py::handle ns, std::vector<std::string> assigned);

// metaclass(name, bases, namespace, **kwargs), then every native function of
// the namespace learns its defining class.
py::object make_class(py::handle metaclass, const char* name, py::handle bases, py::handle ns,
                      py::handle kwargs = {});

// Builds the class of `spec` in `module_globals` and binds it there under its name.
py::object build_class(const ClassSpec& spec, py::handle module_globals, py::handle metaclass,
                       py::handle bases);

} // namespace interop
