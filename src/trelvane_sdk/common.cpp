/*
 * Turns Endpoint descriptions into calls of the client's `_request` and shapes the answers into
 * records. call_endpoint drives it: it runs the endpoint's check, builds query and body from the
 * call's arguments, joins the path, and sends through the `_client` that manager_init stored. The
 * URL, retries and error statuses are left to the client.
 */
#include "trelvane_sdk/common.h"

#include <string>

#include "interop/url.h"

namespace trelvane {

// Accepts both shapes of a list answer: a bare list is used as it is, otherwise the list is looked
// up under `key`, with an empty one as default.
py::object list_items(py::handle answer, PyObject* key) {
  if (PyList_Check(answer.ptr()))
    return interop::borrow(answer.ptr());
  return interop::get(answer, key, interop::new_list());
}

py::object build_records(py::handle cls, py::handle items) {
  py::object result = interop::new_list();
  py::object iterator = interop::steal(PyObject_GetIter(items.ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    py::object owned = interop::steal(item);
    interop::list_append(result, build_record(cls, owned));
  }
  // PyIter_Next returns null both at the end and on an error, so a failure of the iterator shows
  // only here. Without this test a shortened list would pass for a full one.
  if (PyErr_Occurred())
    interop::throw_error();
  return result;
}

// The text is interned on the first call and the object kept for later ones. Callers get a
// borrowed pointer and must not release it.
PyObject* Name::get() const {
  if (object_ == nullptr)
    object_ = interop::intern(text_);
  return object_;
}

namespace {

// Kinds that need a real value, such as kIsoformat, fail on None, so the field's `when` has to
// filter it out first. ["a", "b"] joined gives "a,b".
py::object field_value(py::handle value, As as) {
  switch (as) {
  case As::kIsoformat:
    return interop::call_method(IOP_ID("isoformat"), {value});
  case As::kCommaJoined: {
    PyObject* const comma = IOP_ID(",");
    return interop::steal(PyUnicode_Join(comma, value.ptr()));
  }
  case As::kOrNewDict:
    return interop::truthy(value) ? interop::borrow(value.ptr()) : interop::new_dict();
  case As::kOrNewList:
    return interop::truthy(value) ? interop::borrow(value.ptr()) : interop::new_list();
  case As::kValue:
    break;
  }
  return interop::borrow(value.ptr());
}

py::object build_fields(const interop::Call& call, const std::vector<Field>& fields) {
  py::object mapping = interop::new_dict();
  for (const Field& field : fields) {
    py::handle value = call[static_cast<size_t>(field.arg)];
    // kNotNone still sends 0, False and empty texts, while kTrue drops them. A skipped field is
    // absent from the mapping, not sent as null.
    if (field.when == When::kNotNone && interop::is_none(value))
      continue;
    if (field.when == When::kTrue && !interop::truthy(value))
      continue;
    interop::dict_set(mapping, field.key.get(), field_value(value, field.as));
  }
  return mapping;
}

// Keyword arguments of `_request` besides `method` and `path`.
class Extras {
public:
  // There is no bounds check: the three slots fit the params, json and raw_response that
  // call_endpoint can add. The values are owned here, which keeps the raw pointers in its argument
  // array valid.
  void add(PyObject* name, py::object value) {
    names_[count_] = name;
    values_[count_] = std::move(value);
    ++count_;
  }
  size_t size() const { return count_; }
  PyObject* name(size_t i) const { return names_[i]; }
  py::handle value(size_t i) const { return values_[i]; }

private:
  PyObject* names_[3] = {};
  py::object values_[3];
  size_t count_ = 0;
};

} // namespace

bool is_one_of(py::handle value, std::initializer_list<py::object> allowed) {
  for (const py::object& item : allowed) {
    if (interop::check(PyObject_RichCompareBool(item.ptr(), value.ptr(), Py_EQ)))
      return true;
  }
  return false;
}

[[noreturn]] void refuse(const interop::Call& call, PyObject* cls, py::handle message) {
  py::object error = interop::call(call.global(cls), {message});
  interop::raise_exception(error);
}

py::object endpoint_path(const interop::Call& call, const Endpoint& endpoint) {
  std::string rest;
  for (const Segment& piece : endpoint.path) {
    if (piece.text != nullptr) {
      rest += piece.text;
    } else {
      rest +=
          py::str(interop::path_segment(call[static_cast<size_t>(piece.arg)])).cast<std::string>();
    }
  }
  // A negative index means the endpoint has no tenant argument, and an empty tenant counts as
  // none. "/files" becomes "/api/v1/tenants/t1/files" for tenant "t1", otherwise "/api/v1/files".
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
  if (endpoint.check != nullptr)
    endpoint.check(call);
  py::object path;
  // Building the path can fail, and so can building the fields. `path_first` decides which of the
  // two errors the caller sees when both would.
  if (endpoint.path_first)
    path = endpoint_path(call, endpoint);
  Extras extras;
  if (!endpoint.query.empty())
    extras.add(IOP_ID("params"), build_fields(call, endpoint.query));
  if (!endpoint.body.empty()) {
    py::object body = build_fields(call, endpoint.body);
    if (endpoint.body_record) {
      // The body passes through its record class as keyword arguments and is dumped again, so the
      // class can reject or convert values, and fields left at None are dropped.
      py::object record =
          interop::call_tuple(call.global(endpoint.body_record.get()), py::tuple(), body);
      body = interop::call_method(IOP_ID("model_dump"), {record, py::handle(Py_True)},
                                  IOP_KWNAMES("exclude_none"));
    }
    extras.add(IOP_ID("json"), body);
  }
  if (endpoint.raw_response)
    extras.add(IOP_ID("raw_response"), interop::borrow(Py_True));
  if (!path)
    path = endpoint_path(call, endpoint);

  py::object client = interop::getattr(call[0], IOP_ID("_client"));
  const size_t n = 2 + extras.size();
  py::object kwnames = interop::steal(PyTuple_New(static_cast<Py_ssize_t>(n)));
  // One spare slot, the receiver, and up to five keyword values: method, path and three extras.
  // The pointers are borrowed from locals that outlive the call.
  PyObject* args[1 + 1 + 5];
  args[0] = nullptr;
  args[1] = client.ptr();
  PyObject* const method_name = IOP_ID("method");
  PyObject* const path_name = IOP_ID("path");
  PyTuple_SET_ITEM(kwnames.ptr(), 0, Py_NewRef(method_name));
  PyTuple_SET_ITEM(kwnames.ptr(), 1, Py_NewRef(path_name));
  args[2] = endpoint.method.get();
  args[3] = path.ptr();
  for (size_t i = 0; i < extras.size(); ++i) {
    PyTuple_SET_ITEM(kwnames.ptr(), static_cast<Py_ssize_t>(2 + i), Py_NewRef(extras.name(i)));
    args[4 + i] = extras.value(i).ptr();
  }
  // Only the receiver counts as positional. The offset flag lets the callee overwrite args[0] for
  // a while, which is why that slot exists.
  py::object answer = interop::steal(PyObject_VectorcallMethod(
      IOP_ID("_request"), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.ptr()));

  switch (endpoint.result) {
  case Result::kRecord:
    return build_record(call.global(endpoint.record.get()), answer);
  case Result::kRecords:
    return build_records(call.global(endpoint.record.get()),
                         list_items(answer, endpoint.list_key.get()));
  case Result::kTrue:
    return interop::borrow(Py_True);
  case Result::kLogs:
    return interop::get(answer, IOP_ID("logs"), py::str(""));
  case Result::kAnswer:
    break;
  }
  return answer;
}

namespace {

py::object manager_init(const interop::Call& call) {
  interop::setattr(call[0], IOP_ID("_client"), call[1]);
  return py::none();
}

} // namespace

const interop::FunctionSpec kManagerInit = {
    "__init__",   {{"self"}, {"client", "'TrelvaneClient'"}},
    nullptr,      "Keep the client through which every request of this namespace is sent.",
    manager_init, nullptr,
    {"_client"}};

void build_manager(py::handle globals, const char* name, const char* doc,
                   std::vector<interop::Member> methods) {
  // The list was taken by value, so adding the shared constructor leaves the caller's own list
  // unchanged.
  methods.insert(methods.begin(), interop::method(kManagerInit));
  interop::build_class({name, doc, std::move(methods)}, globals,
                       reinterpret_cast<PyObject*>(&PyType_Type), py::tuple());
}

} // namespace trelvane
