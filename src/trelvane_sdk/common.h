// What the service namespaces share: API paths, the client call, list answers
// and records built from answer mappings.
#pragma once

#include <vector>

#include "interop/class_builder.h"
#include "interop/module_loader.h"

namespace trelvane {

// cls(**mapping)
inline py::object build_record(py::handle cls, py::handle mapping) {
  return interop::call_with_mapping(cls, mapping);
}

// The items of a list answer: the answer itself when it is a list, else its
// value under `key`, an empty list when it has none.
py::object list_items(py::handle answer, PyObject* key);

// [cls(**item) for item in items]: a new list, or the first failure.
py::object build_records(py::handle cls, py::handle items);

// ---- declared endpoints ------------------------------------------------------
//
// Most manager methods are one request: a path made of fixed texts and
// identifier arguments (scoped under a tenant argument when it is true), a
// few keyword arguments for `_request` built from the call, and a rule that
// turns the answer into the result.  An `Endpoint` declares exactly that, and
// `call_endpoint` (the implementation of every such method) carries it out.

// A piece of a path recipe: a fixed text, or the identifier in argument `arg`.
struct Segment {
  Segment(const char* text) : text(text) {}  // NOLINT: implicit on purpose
  Segment(int arg) : arg(arg) {}             // NOLINT: implicit on purpose
  const char* text = nullptr;
  int arg = -1;
};

// Keyword arguments of `_request` besides `method` and `path`.
class Extras {
 public:
  void add(PyObject* name, py::object value);
  size_t size() const { return count_; }
  PyObject* name(size_t i) const { return names_[i]; }
  py::handle value(size_t i) const { return values_[i]; }

 private:
  PyObject* names_[3] = {};
  py::object values_[3];
  size_t count_ = 0;
};

enum class Result {
  kRecord,   // record(**answer)
  kRecords,  // [record(**item) for item in the list answer under `list_key`]
  kTrue,     // True, whatever the answer
  kAnswer,   // the answer itself
  kLogs,     // answer.get("logs", "")
};

struct Endpoint {
  const char* method;
  std::vector<Segment> path;  // after "/api/v1"
  int tenant = -1;            // argument index of `tenant_id`; -1: never scoped
  // Checks and builds what goes with the request; runs before the path is
  // built unless `path_first`.
  void (*extras)(const interop::Call& call, Extras& out) = nullptr;
  bool path_first = false;
  Result result = Result::kAnswer;
  const char* record = nullptr;    // a name in the module's namespace
  const char* list_key = nullptr;  // for kRecords
};

// The implementation of a method declared with `data = &endpoint`.
py::object call_endpoint(const interop::Call& call);

// The path of an endpoint for this call.
py::object endpoint_path(const interop::Call& call, const Endpoint& endpoint);

// record(**kwargs).model_dump(exclude_none=True): the body of a create or update.
py::object request_body(const interop::Call& call, const char* record, py::handle kwargs);

// The namespace class `name` with one constructor that keeps the client as
// `_client`, followed by `methods`.
void build_manager(py::handle globals, const char* name, const char* doc,
                   std::vector<interop::Member> methods);

// The constructor every manager shares.
extern const interop::FunctionSpec kManagerInit;

}  // namespace trelvane
