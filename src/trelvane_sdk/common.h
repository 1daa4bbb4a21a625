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
// query or a body built from the arguments by a few rules, and a rule that
// turns the answer into the result.  An `Endpoint` declares exactly that, and
// `call_endpoint` (the implementation of every such method) carries it out.

// A text interned the first time it is used, then kept.
class Name {
public:
  Name(const char* text) : text_(text) {} // NOLINT: implicit on purpose
  PyObject* get() const;
  explicit operator bool() const { return text_ != nullptr; }

private:
  const char* text_;
  mutable PyObject* object_ = nullptr;
};

// A piece of a path recipe: a fixed text, or the identifier in argument `arg`.
struct Segment {
  Segment(const char* text) : text(text) {} // NOLINT: implicit on purpose
  Segment(int arg) : arg(arg) {}            // NOLINT: implicit on purpose
  const char* text = nullptr;
  int arg = -1;
};

// When a key of a query or body is sent, and what its value is.
enum class When { kAlways, kNotNone, kTrue };
enum class As {
  kValue,       // the argument itself
  kIsoformat,   // argument.isoformat()
  kCommaJoined, // ",".join(argument)
  kOrNewDict,   // the argument when it is true, else a new empty mapping
  kOrNewList,   // the argument when it is true, else a new empty list
};

// One key of a query or body, taken from argument `arg`.
struct Field {
  Name key;
  int arg;
  When when = When::kAlways;
  As as = As::kValue;
};

enum class Result {
  kRecord,  // record(**answer)
  kRecords, // [record(**item) for item in the list answer under `list_key`]
  kTrue,    // True, whatever the answer
  kAnswer,  // the answer itself
  kLogs,    // answer.get("logs", "")
};

struct Endpoint {
  Name method;
  std::vector<Segment> path = {}; // after "/api/v1"
  int tenant = -1;                // argument index of `tenant_id`; -1: never scoped
  // Refuses arguments before anything else happens.
  void (*check)(const interop::Call& call) = nullptr;
  std::vector<Field> query = {}; // sent as `params` (also when it comes out empty)
  std::vector<Field> body = {};  // sent as `json`
  // When set, the body fields are the keywords of this record, and the body
  // is its model_dump(exclude_none=True).
  Name body_record = nullptr;
  bool raw_response = false;
  bool path_first = false; // the path is built before the query or body
  Result result = Result::kAnswer;
  Name record = nullptr;   // a name in the module's namespace
  Name list_key = nullptr; // for kRecords
};

// The implementation of a method declared with `data = &endpoint`.
py::object call_endpoint(const interop::Call& call);

// The path of an endpoint for this call.
py::object endpoint_path(const interop::Call& call, const Endpoint& endpoint);

// `value in allowed`, by the host's equality.
bool is_one_of(py::handle value, std::initializer_list<py::object> allowed);

// Raises `cls(message)` from the call's module namespace.
[[noreturn]] void refuse(const interop::Call& call, PyObject* cls, py::handle message);

// The namespace class `name` with one constructor that keeps the client as
// `_client`, followed by `methods`.
void build_manager(py::handle globals, const char* name, const char* doc,
                   std::vector<interop::Member> methods);

// The constructor every manager shares.
extern const interop::FunctionSpec kManagerInit;

} // namespace trelvane
