#include "trelvane_sdk/common.h"

#include <string>

#include "interop/url.h"

namespace trelvane {

py::object api_path(std::initializer_list<PathPiece> pieces, py::handle tenant_id) {
  std::string rest;
  for (const PathPiece& piece : pieces) {
    if (piece.text != nullptr) {
      rest += piece.text;
    } else {
      rest += py::str(interop::path_segment(piece.id)).cast<std::string>();
    }
  }
  if (tenant_id && interop::truthy(tenant_id)) {
    std::string scoped = "/api/v1/tenants/";
    scoped += py::str(interop::path_segment(tenant_id)).cast<std::string>();
    scoped += rest;
    return py::str(scoped);
  }
  return py::str("/api/v1" + rest);
}

py::object client_request(py::handle manager, std::initializer_list<py::handle> values,
                          PyObject* kwnames) {
  py::object client = interop::getattr(manager, IOP_ID("_client"));
  std::vector<py::handle> args;
  args.reserve(values.size() + 1);
  args.push_back(client);
  args.insert(args.end(), values.begin(), values.end());
  std::vector<PyObject*> vec(args.size() + 1);
  for (size_t i = 0; i < args.size(); ++i) vec[i + 1] = args[i].ptr();
  return interop::steal(PyObject_VectorcallMethod(IOP_ID("_request"), vec.data() + 1,
                                                  1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object list_items(py::handle answer, PyObject* key) {
  if (PyList_Check(answer.ptr())) return interop::borrow(answer.ptr());
  return interop::get(answer, key, interop::new_list());
}

py::object build_records(py::handle cls, py::handle items) {
  py::object result = interop::new_list();
  py::object iterator = interop::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    py::object owned = interop::steal(item);
    interop::list_append(result, build_record(cls, owned));
  }
  if (PyErr_Occurred()) interop::throw_error();
  return result;
}

namespace {

py::object manager_init(const interop::Call& call) {
  interop::setattr(call[0], IOP_ID("_client"), call[1]);
  return py::none();
}

}  // namespace

const interop::FunctionSpec kManagerInit = {
    "__init__", {{"self"}, {"client", "'TrelvaneClient'"}}, nullptr,
    "Keep the client through which every request of this namespace is sent.", manager_init};

void build_manager(py::handle globals, const char* name, const char* doc,
                   std::vector<interop::Member> methods) {
  methods.insert(methods.begin(), interop::method(kManagerInit));
  interop::build_class({name, doc, std::move(methods)}, globals,
                       reinterpret_cast<PyObject*>(&PyType_Type), py::tuple());
}

}  // namespace trelvane
