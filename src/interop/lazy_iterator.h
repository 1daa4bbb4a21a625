// A generator-like iterator whose body is C++.
//
// It has a generator's states and manners: nothing runs until the first
// element is asked for; `__iter__` returns itself; `__next__`, `send`,
// `throw` and `close` follow the host's generator rules (re-entry raises
// "generator already executing", a StopIteration escaping the body becomes
// RuntimeError), so collections.abc.Generator recognises the type.  Once it
// finishes, in any way, the body is destroyed and drops what it held.
#pragma once

#include <memory>

#include "interop/object.h"

namespace interop {

class Producer {
public:
  virtual ~Producer() = default;
  // The next element as a new reference; nullptr without a pending error
  // when there are no more; nullptr with the pending error on failure.
  virtual PyObject* next() noexcept = 0;
  // Visits every Python object the body holds (for the cycle collector).
  virtual int traverse(visitproc visit, void* arg) = 0;
};

// `name` and `qualname` are what __name__, __qualname__ and the
// representation report, as for a generator of a function of those names.
py::object make_lazy_iterator(std::unique_ptr<Producer> producer, py::handle name,
                              py::handle qualname);

} // namespace interop
