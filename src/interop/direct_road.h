// The direct road to two of the host's workhorses.
//
// Two steps cost more in the host's Python wrappers than in their work:
// json.loads(text) (three Python frames and two regular-expression matches
// around the C scanner) and the construction of a pydantic record, cls(**data)
// (type.__call__ and BaseModel.__init__, with two keyword mappings, around the
// record's validator).  When every object on the way is the one captured when
// the caller loaded -- checked at each use, so that a patched module binding,
// attribute, method or function body takes the ordinary road -- the scanner
// and the validator are called directly, with the arguments the wrappers
// would give them, which gives the same results.  Anything unexpected on the
// direct road falls back to the ordinary one; a surprise while capturing
// leaves the road closed.
#pragma once

#include <memory>
#include <vector>

#include "interop/object.h"

namespace interop {

// Remembers `json` (the json module as a caller's namespace binds it) and
// everything between its loads() and the scanner, as they are now.
void capture_json(py::handle json);

// json.loads(text), for `json` as the caller's namespace binds it now.
py::object json_loads(py::handle json, py::handle text);

// A set of pydantic record classes whose construction may take the direct road.
class RecordRoad {
public:
  RecordRoad() = default;
  RecordRoad(const RecordRoad&) = delete;
  RecordRoad& operator=(const RecordRoad&) = delete;

  // Remembers the classes and what their construction relies on as they are
  // now.  Strong references, held until a new capture replaces them (a call in
  // progress keeps what it started with).
  void capture(const std::vector<py::object>& classes);

  // cls(**dict(zip(kwnames, values))).
  py::object build(py::handle cls, PyObject* kwnames, const py::handle* values) const;
  // cls(**mapping).
  py::object build_from_mapping(py::handle cls, py::handle mapping) const;

  // Whether calling `cls` is the genuine record's construction now.
  bool open_for(py::handle cls) const;

private:
  struct State;
  // Never destroyed: a road may be a static, and the interpreter is gone by the
  // time statics are destroyed.
  std::shared_ptr<const State>* const state_ = new std::shared_ptr<const State>();
};

} // namespace interop
