#include "trelvane_sdk/common.h"

#include <string>

#include "interop/url.h"

namespace trelvane {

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

void Extras::add(PyObject* name, py::object value) {
  if (count_ == 3) interop::raise(PyExc_SystemError, "too many request keywords");
  names_[count_] = name;
  values_[count_] = std::move(value);
  ++count_;
}

py::object endpoint_path(const interop::Call& call, const Endpoint& endpoint) {
  std::string rest;
  for (const Segment& piece : endpoint.path) {
    if (piece.text != nullptr) {
      rest += piece.text;
    } else {
      rest += py::str(interop::path_segment(call[static_cast<size_t>(piece.arg)])).cast<std::string>();
    }
  }
  py::handle tenant =
      endpoint.tenant >= 0 ? call[static_cast<size_t>(endpoint.tenant)] : py::handle();
  if (tenant && interop::truthy(tenant)) {
    std::string scoped = "/api/v1/tenants/";
    scoped += py::str(interop::path_segment(tenant)).cast<std::string>();
    return py::str(scoped + rest);
  }
  return py::str("/api/v1" + rest);
}

py::object call_endpoint(const interop::Call& call) {
  const auto& endpoint = *static_cast<const Endpoint*>(call.data());
  py::object path;
  if (endpoint.path_first) path = endpoint_path(call, endpoint);
  Extras extras;
  if (endpoint.extras != nullptr) endpoint.extras(call, extras);
  if (!path) path = endpoint_path(call, endpoint);

  py::object client = interop::getattr(call[0], IOP_ID("_client"));
  const size_t n = 2 + extras.size();
  py::object kwnames = interop::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  PyObject* args[1 + 1 + 5];
  args[0] = nullptr;
  args[1] = client.ptr();
  static PyObject* const method_name = interop::intern("method");
  static PyObject* const path_name = interop::intern("path");
  py::str method(endpoint.method);
  PyTuple_SET_ITEM(kwnames.ptr(), 0, Py_NewRef(method_name));
  PyTuple_SET_ITEM(kwnames.ptr(), 1, Py_NewRef(path_name));
  args[2] = method.ptr();
  args[3] = path.ptr();
  for (size_t i = 0; i < extras.size(); ++i) {
    PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(2 + i), Py_NewRef(extras.name(i)));
    args[4 + i] = extras.value(i).ptr();
  }
  py::object answer = interop::steal(PyObject_VectorcallMethod(
      IOP_ID("_request"), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));

  switch (endpoint.result) {
    case Result::kRecord:
      return build_record(call.global(interop::intern(endpoint.record)), answer);
    case Result::kRecords:
      return build_records(call.global(interop::intern(endpoint.record)),
                           list_items(answer, interop::intern(endpoint.list_key)));
    case Result::kTrue:
      return interop::borrow(Py_True);
    case Result::kLogs:
      return interop::get(answer, IOP_ID("logs"), py::str(""));
    case Result::kAnswer:
      break;
  }
  return answer;
}

py::object request_body(const interop::Call& call, const char* record, py::handle kwargs) {
  py::object instance = interop::call_tuple(call.global(interop::intern(record)),
                                            py::tuple(), kwargs);
  return interop::call_method(IOP_ID("model_dump"), {instance, py::handle(Py_True)},
                              IOP_KWNAMES("exclude_none"));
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
