#include "interop/direct_road.h"

#include <algorithm>
#include <memory>

namespace interop {
namespace {

// A Python function as it was when captured: the object, its code and its defaults.
struct FunctionState {
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;

  bool capture(PyObject* candidate, PyObject* expected_globals) {
    if (candidate == nullptr || !PyFunction_Check(candidate))
      return false;
    if (PyFunction_GET_GLOBALS(candidate) != expected_globals)
      return false;
    function = Py_NewRef(candidate);
    code = Py_NewRef(PyFunction_GET_CODE(candidate));
    defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(candidate));
    kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(candidate));
    return true;
  }
  // Compares pointers only: runs no code.
  bool unchanged(PyObject* found) const {
    return found != nullptr && found == function && PyFunction_GET_CODE(function) == code &&
           PyFunction_GET_DEFAULTS(function) == defaults &&
           PyFunction_GET_KW_DEFAULTS(function) == kwdefaults;
  }
  void release() {
    Py_CLEAR(function);
    Py_CLEAR(code);
    Py_CLEAR(defaults);
    Py_CLEAR(kwdefaults);
  }
};

// A dict item, borrowed: the callers only compare it with what they hold
// before anything else runs.  A lookup that fails with an Exception counts
// as absent (the road stays closed).
PyObject* dict_item(PyObject* dict, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found == nullptr && PyErr_Occurred())
    forgive();
  return found;
}

PyObject* type_dict_item(PyObject* type, PyObject* key) {
  return dict_item(reinterpret_cast<PyTypeObject*>(type)->tp_dict, key);
}

// ---- json.loads ---------------------------------------------------------------------

// Strong references held for the life of the process (never released at
// shutdown); replaced by the next capture.
struct JsonState {
  bool open = false;
  PyObject* json = nullptr; // the module, and its namespace
  PyObject* json_dict = nullptr;
  FunctionState loads, decode, raw_decode;
  PyObject* decoder = nullptr; // json._default_decoder
  PyObject* decoder_type = nullptr;

  void release() {
    open = false;
    Py_CLEAR(json);
    Py_CLEAR(json_dict);
    loads.release();
    decode.release();
    raw_decode.release();
    Py_CLEAR(decoder);
    Py_CLEAR(decoder_type);
  }
};

JsonState& json_state() {
  static JsonState* const instance = new JsonState(); // never destroyed
  return *instance;
}

// decode(self, s, _w=WHITESPACE.match): the direct road skips "[ \t\n\r]*" itself,
// so the default must still be that pattern's match.
bool decode_skips_json_blanks(const JsonState& s, PyObject* decoder_dict) {
  PyObject* whitespace = dict_item(decoder_dict, IOP_ID("WHITESPACE"));
  PyObject* defaults = s.decode.defaults;
  if (whitespace == nullptr || defaults == nullptr || PyTuple_GET_SIZE(defaults) != 1)
    return false;
  py::object held = borrow(whitespace);
  PyObject* pattern = PyObject_GetAttrString(whitespace, "pattern");
  PyObject* bound = PyObject_GetAttrString(PyTuple_GET_ITEM(defaults, 0), "__self__");
  bool ok = pattern != nullptr && bound == whitespace && PyUnicode_Check(pattern) &&
            PyUnicode_CompareWithASCIIString(pattern, "[ \\t\\n\\r]*") == 0;
  Py_XDECREF(pattern);
  Py_XDECREF(bound);
  if (PyErr_Occurred())
    forgive();
  return ok;
}

// The scanner that json.loads(text) would reach, when `json` and everything between
// its loads and the scanner are still the genuine objects; nothing otherwise.
py::object genuine_scanner(py::handle json) {
  const JsonState& s = json_state();
  if (!s.open || json.ptr() != s.json)
    return py::object();
  if (!s.loads.unchanged(dict_item(s.json_dict, IOP_ID("loads"))) ||
      dict_item(s.json_dict, IOP_ID("_default_decoder")) != s.decoder ||
      Py_TYPE(s.decoder) != reinterpret_cast<PyTypeObject*>(s.decoder_type)) {
    return py::object();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(s.decoder_type);
  if (!s.decode.unchanged(_PyType_Lookup(type, IOP_ID("decode"))) ||
      !s.raw_decode.unchanged(_PyType_Lookup(type, IOP_ID("raw_decode")))) {
    return py::object();
  }
  PyObject* instance_dict = PyObject_GenericGetDict(s.decoder, nullptr);
  if (instance_dict == nullptr) {
    forgive();
    return py::object();
  }
  py::object attributes = steal(instance_dict);
  if (dict_item(instance_dict, IOP_ID("decode")) != nullptr ||
      dict_item(instance_dict, IOP_ID("raw_decode")) != nullptr) {
    return py::object();
  }
  PyObject* scanner = dict_item(instance_dict, IOP_ID("scan_once"));
  return scanner != nullptr ? borrow(scanner) : py::object();
}

Py_ssize_t skip_json_blanks(PyObject* text, Py_ssize_t at) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  const int kind = PyUnicode_KIND(text);
  const void* data = PyUnicode_DATA(text);
  while (at < length) {
    Py_UCS4 c = PyUnicode_READ(kind, data, at);
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
      break;
    ++at;
  }
  return at;
}

// json.loads(text) on the direct road: scan_once(text, first non-blank), then nothing
// but blanks may follow.  Empty when that road does not end in a value (the caller then
// takes the ordinary road, which raises exactly what json.loads raises).
py::object scan_json(py::handle scanner, PyObject* text) {
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF)
    return py::object();
  py::object start = steal(PyLong_FromSsize_t(skip_json_blanks(text, 0)));
  PyObject* args[] = {text, start.ptr()};
  PyObject* result = PyObject_Vectorcall(scanner.ptr(), args, 2, nullptr);
  if (result == nullptr) {
    // not JSON: the ordinary road raises the decode error; other failures go on
    if (!PyErr_ExceptionMatches(PyExc_StopIteration) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      throw_error();
    }
    PyErr_Clear();
    return py::object();
  }
  py::object owned = steal(result);
  if (!PyTuple_CheckExact(result) || PyTuple_GET_SIZE(result) != 2 ||
      !PyLong_CheckExact(PyTuple_GET_ITEM(result, 1))) {
    return py::object();
  }
  Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result, 1));
  if (end == -1 && PyErr_Occurred()) {
    forgive();
    return py::object();
  }
  if (end < 0 || skip_json_blanks(text, end) != length)
    return py::object();
  return borrow(PyTuple_GET_ITEM(result, 0));
}

// ---- record construction ------------------------------------------------------------

// What type.__call__ and BaseModel.__init__ do for cls(**data): a new instance, then
// cls.__pydantic_validator__.validate_python(data, self_instance=instance).  `data`
// is a new mapping that the record may keep.  Empty when the validator is not a plain
// class attribute (the caller then calls the class).
py::object validate_record(py::handle cls, py::handle data) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* validator = _PyType_Lookup(type, IOP_ID("__pydantic_validator__"));
  if (validator == nullptr || Py_TYPE(validator)->tp_descr_get != nullptr)
    return py::object();
  py::object held = borrow(validator);
  static PyObject* const no_args = check(PyTuple_New(0));
  py::object instance = steal(type->tp_new(type, no_args, nullptr));
  call_method(IOP_ID("validate_python"), {held, data, instance}, IOP_KWNAMES("self_instance"));
  return instance;
}

} // namespace

void capture_json(py::handle json) {
  JsonState& s = json_state();
  s.release();
  if (!json || !PyModule_Check(json.ptr()))
    return;
  PyObject* decoder_module = PyImport_ImportModule("json.decoder");
  if (decoder_module == nullptr) {
    forgive();
    return;
  }
  py::object held_decoder_module = steal(decoder_module);
  PyObject* dict = PyModule_GetDict(json.ptr());
  PyObject* decoder_dict = PyModule_GetDict(decoder_module);
  // Held: the lookups and attribute reads below compare keys and run getters.
  py::object held_decoder = borrow(dict_item(dict, IOP_ID("_default_decoder")));
  py::object held_type = borrow(dict_item(decoder_dict, IOP_ID("JSONDecoder")));
  PyObject* decoder = held_decoder.ptr();
  PyObject* decoder_type = held_type.ptr();
  bool ok =
      decoder != nullptr && decoder_type != nullptr && PyType_Check(decoder_type) &&
      Py_TYPE(decoder) == reinterpret_cast<PyTypeObject*>(decoder_type) &&
      s.loads.capture(dict_item(dict, IOP_ID("loads")), dict) &&
      s.decode.capture(type_dict_item(decoder_type, IOP_ID("decode")), decoder_dict) &&
      s.raw_decode.capture(type_dict_item(decoder_type, IOP_ID("raw_decode")), decoder_dict) &&
      decode_skips_json_blanks(s, decoder_dict);
  if (!ok) {
    s.release();
    return;
  }
  s.json = Py_NewRef(json.ptr());
  s.json_dict = Py_NewRef(dict);
  s.decoder = Py_NewRef(decoder);
  s.decoder_type = Py_NewRef(decoder_type);
  s.open = true;
}

py::object json_loads(py::handle json, py::handle text) {
  if (PyUnicode_CheckExact(text.ptr())) {
    if (py::object scanner = genuine_scanner(json)) {
      if (py::object value = scan_json(scanner, text.ptr()))
        return value;
    }
  }
  return call_method(IOP_ID("loads"), {json, text});
}

struct RecordRoad::State {
  std::vector<PyObject*> classes;
  FunctionState init; // BaseModel.__init__
  newfunc record_new = nullptr;

  ~State() {
    for (PyObject*& cls : classes)
      Py_CLEAR(cls);
    init.release();
  }
};

void RecordRoad::capture(const std::vector<py::object>& classes) {
  delete state_;
  state_ = nullptr;
  PyObject* pydantic_main = PyImport_ImportModule("pydantic.main");
  if (pydantic_main == nullptr) {
    forgive();
    return;
  }
  py::object held_main = steal(pydantic_main);
  auto state = std::make_unique<State>();
  py::object held_base = borrow(dict_item(PyModule_GetDict(pydantic_main), IOP_ID("BaseModel")));
  PyObject* base = held_base.ptr();
  bool ok = base != nullptr && PyType_Check(base) &&
            state->init.capture(type_dict_item(base, IOP_ID("__init__")),
                                PyModule_GetDict(pydantic_main));
  for (size_t i = 0; ok && i < classes.size(); ++i) {
    PyObject* cls = classes[i].ptr();
    ok = cls != nullptr && PyType_Check(cls) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls),
                          reinterpret_cast<PyTypeObject*>(base)) &&
         Py_TYPE(cls)->tp_call == PyType_Type.tp_call &&
         _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), IOP_ID("__init__")) ==
             state->init.function;
    if (ok)
      state->classes.push_back(Py_NewRef(cls));
  }
  if (ok && !state->classes.empty())
    state->record_new = reinterpret_cast<PyTypeObject*>(state->classes[0])->tp_new;
  if (ok && state->record_new != nullptr)
    state_ = state.release();
}

// type.__call__, the record's own __new__ and BaseModel.__init__, unchanged.
bool RecordRoad::open_for(py::handle cls) const {
  if (state_ == nullptr)
    return false;
  const auto& classes = state_->classes;
  if (std::find(classes.begin(), classes.end(), cls.ptr()) == classes.end())
    return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call && type->tp_new == state_->record_new &&
         state_->init.unchanged(_PyType_Lookup(type, IOP_ID("__init__")));
}

py::object RecordRoad::build(py::handle cls, PyObject* kwnames, const py::handle* values) const {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  if (open_for(cls)) {
    py::object data = new_dict();
    for (Py_ssize_t i = 0; i < n; ++i)
      dict_set(data, PyTuple_GET_ITEM(kwnames, i), values[i]);
    if (py::object record = validate_record(cls, data))
      return record;
  }
  std::vector<PyObject*> args(static_cast<size_t>(n) + 1);
  args[0] = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i)
    args[static_cast<size_t>(i) + 1] = values[i].ptr();
  return steal(
      PyObject_Vectorcall(cls.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object RecordRoad::build_from_mapping(py::handle cls, py::handle mapping) const {
  if (PyDict_CheckExact(mapping.ptr()) && open_for(cls)) {
    // Only text keys, as keyword arguments must be; looking at them runs no code.
    bool text_keys = true;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (text_keys && PyDict_Next(mapping.ptr(), &pos, &key, &value))
      text_keys = PyUnicode_Check(key);
    if (text_keys) {
      py::object data = steal(PyDict_Copy(mapping.ptr()));
      if (py::object record = validate_record(cls, data))
        return record;
    }
  }
  return call_with_mapping(cls, mapping);
}

} // namespace interop
