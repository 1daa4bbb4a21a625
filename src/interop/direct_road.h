// The direct road to two of the host's workhorses.
//
// Two steps cost more in the host's Python wrappers than in their work:
// json.loads(text) (three Python frames and two regular-expression matches
// around the C scanner) and the construction of a pydantic record, cls(**data)
// (type.__call__ and BaseModel.__init__, with two keyword mappings, around the
// record's validator).  When everything those wrappers rely on is what was
// captured when the caller loaded -- module bindings and builtins, functions'
// code and defaults (the keyword defaults by their contents), the decoder's
// attributes and class, the scanner's type, the records' classes, metaclass,
// __init__, attribute lookup and validators -- the scanner and the validator
// are called directly, with the arguments the wrappers would give them.
//
// The checks run no Python code (a dict is looked into only while all its
// keys are exact str, and what was found is remembered with the dict's
// stamp), so a road that is closed leaves the whole of the ordinary road, and
// every side effect a caller's code has, to the ordinary road.  Once the
// scanner or the validator has been called, the road finishes the work as
// the wrappers would (their later lookups, their errors, with the same
// context), and never runs the ordinary road after it.  Each call holds the
// captured state it started with: a caller's code may capture it again (by
// importing the package afresh) at any point.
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
