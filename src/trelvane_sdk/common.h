// What the service namespaces share: API paths, the client call, list answers
// and records built from answer mappings.
#pragma once

#include "interop/class_builder.h"
#include "interop/module_loader.h"

namespace trelvane {

// One piece of an API path after "/api/v1": a fixed text such as "/feedback"
// or an identifier, which enters as one encoded path segment.
struct PathPiece {
  PathPiece(const char* text) : text(text) {}   // NOLINT: implicit on purpose
  PathPiece(py::handle id) : id(id) {}          // NOLINT: implicit on purpose
  const char* text = nullptr;
  py::handle id;
};

// "/api/v1" followed by the pieces; moved under "/api/v1/tenants/{tenant_id}"
// when `tenant_id` is true.  The plain path is built first in every case.
// A null `tenant_id` handle means the path is never scoped.
py::object api_path(std::initializer_list<PathPiece> pieces, py::handle tenant_id = {});

// self._client._request(<keywords>), every argument by keyword.
py::object client_request(py::handle manager, std::initializer_list<py::handle> values,
                          PyObject* kwnames);

// cls(**mapping)
inline py::object build_record(py::handle cls, py::handle mapping) {
  return interop::call_with_mapping(cls, mapping);
}

// The items of a list answer: the answer itself when it is a list, else its
// value under `key`, an empty list when it has none.
py::object list_items(py::handle answer, PyObject* key);

// [cls(**item) for item in items]: a new list, or the first failure.
py::object build_records(py::handle cls, py::handle items);

// The namespace class `name` with one constructor that keeps the client as
// `_client`, followed by `methods`.
void build_manager(py::handle globals, const char* name, const char* doc,
                   std::vector<interop::Member> methods);

// The constructor every manager shares.
extern const interop::FunctionSpec kManagerInit;

}  // namespace trelvane
