// Submodules of an extension package, loaded the way the import system
// loads Python modules: each is registered in sys.modules (with a spec of its
// own) when it begins loading, bound on the package when it finishes, and
// removed from sys.modules again when its loading fails.  A module's loader
// reaches the other modules through the same registry, so the order in which
// modules load follows from what each one imports.
#pragma once

#include <initializer_list>
#include <vector>

#include "interop/object.h"

namespace interop {

class Loader;

struct SubmoduleDef {
  const char* name; // dotted name, "package.module"
  const char* doc;  // nullptr: no help text
  void (*exec)(Loader& loader, py::handle globals);
};

// A name taken by `from module import name as alias`.
struct Imported {
  Imported(const char* name) : name(name), alias(name) {} // NOLINT: implicit on purpose
  Imported(const char* name, const char* alias) : name(name), alias(alias) {}
  const char* name;
  const char* alias;
};

class Loader {
public:
  Loader(py::handle package, std::vector<SubmoduleDef> defs);

  // The module, loaded now if it has not begun loading yet.
  py::handle require(const char* name);

  // import name            (a host module, bound under its top-level name)
  static void import_module(py::handle globals, const char* name);
  // from module import a, b as c      (a host module)
  static void from_host(py::handle globals, const char* module,
                        std::initializer_list<Imported> names);
  // from module import a, b as c      (one of this package's modules)
  void from_package(py::handle globals, const char* module, std::initializer_list<Imported> names);

private:
  enum class State { kNotStarted, kLoading, kDone };
  struct Entry {
    SubmoduleDef def;
    State state = State::kNotStarted;
    py::object module;
  };

  py::object new_module(const SubmoduleDef& def);

  py::handle package_;
  std::vector<Entry> entries_;
};

} // namespace interop
