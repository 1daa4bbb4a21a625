#include "interop/direct_road.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <utility>

namespace interop {
namespace {

// ---- knowing that a dict has not changed ---------------------------------------------
//
// The checks of the direct road run no Python code: a dict lookup can run a key's
// __eq__ (a key of the same hash placed ahead of the one looked up), and whatever that
// code does, the ordinary road must be the one that does it, once.  So a dict is
// looked at only when all its keys are exact str (then a lookup with an exact str
// compares text and nothing else), and what was found there is remembered with the
// dict's stamp, which changes whenever the dict may have changed.

#if PY_VERSION_HEX >= 0x030C0000
// Every event on a watched dict counts as a change of all of them: watched dicts are
// rarely changed, and a change costs one check of each.
uint64_t watched_changes = 0;
int dict_watcher = -1;

int on_watched_dict(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  ++watched_changes;
  return 0;
}

bool watch_dict(PyObject* dict) {
  if (dict_watcher < 0) {
    int id = PyDict_AddWatcher(on_watched_dict);
    if (id < 0) {
      forgive();
      return false;
    }
    dict_watcher = id;
  }
  if (PyDict_Watch(dict_watcher, dict) < 0) {
    forgive();
    return false;
  }
  return true;
}

uint64_t dict_stamp(PyObject*) {
  return watched_changes;
}
#else
bool watch_dict(PyObject*) {
  return true;
}

// The dict's version: globally unique, new at each change.
uint64_t dict_stamp(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}
#endif

#if PY_VERSION_HEX >= 0x030D0000
// An instance's attributes may be kept in the object itself, and a store there
// reaches no dict watcher: they are looked at on each call.
constexpr bool kWatchesAttributes = false;
#else
constexpr bool kWatchesAttributes = true;
#endif

bool only_text_keys(PyObject* dict) {
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key))
      return false;
  }
  return true;
}

// A lookup that runs no code: only in a dict whose keys are all exact str, with an
// exact str key.  Borrowed; the callers compare it before anything else runs.
PyObject* peek(PyObject* dict, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found == nullptr && PyErr_Occurred())
    forgive();
  return found;
}

// What LOAD_GLOBAL finds in a function with these globals and builtins (both dicts);
// the lookups may run code, as the function's own would.
py::object load_global(PyObject* globals, PyObject* builtins, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals, name);
  if (found == nullptr && !PyErr_Occurred())
    found = PyDict_GetItemWithError(builtins, name);
  if (found != nullptr)
    return borrow(found);
  if (PyErr_Occurred())
    throw_error();
  py::object message = steal(PyUnicode_FromFormat("name '%U' is not defined", name));
  py::object error = steal(PyObject_CallOneArg(PyExc_NameError, message.ptr()));
  check(PyObject_SetAttrString(error.ptr(), "name", name));
  raise_exception(error);
}

// A Python function as it was when captured: the object, its code and its defaults.
// Its globals, builtins and closure cannot be rebound.
struct FunctionState {
  py::object function, code, defaults, kwdefaults;

  bool capture(PyObject* candidate, PyObject* expected_globals) {
    if (candidate == nullptr || !PyFunction_Check(candidate))
      return false;
    if (PyFunction_GET_GLOBALS(candidate) != expected_globals ||
        PyFunction_GET_CLOSURE(candidate) != nullptr ||
        !PyDict_CheckExact(builtins_of(candidate))) {
      return false;
    }
    function = borrow(candidate);
    code = borrow(PyFunction_GET_CODE(candidate));
    defaults = py::reinterpret_borrow<py::object>(PyFunction_GET_DEFAULTS(candidate));
    kwdefaults = py::reinterpret_borrow<py::object>(PyFunction_GET_KW_DEFAULTS(candidate));
    return true;
  }
  static PyObject* builtins_of(PyObject* function) {
    return reinterpret_cast<PyFunctionObject*>(function)->func_builtins;
  }
  PyObject* builtins() const { return builtins_of(function.ptr()); }
  // Compares pointers only: runs no code.  The keyword defaults are compared by
  // their contents by the caller when `with_kwdefaults` is false.
  bool unchanged(PyObject* found, bool with_kwdefaults = true) const {
    return found != nullptr && found == function.ptr() &&
           PyFunction_GET_CODE(found) == code.ptr() &&
           PyFunction_GET_DEFAULTS(found) == defaults.ptr() &&
           (!with_kwdefaults || PyFunction_GET_KW_DEFAULTS(found) == kwdefaults.ptr());
  }
};

bool is_builtin_function(PyObject* candidate, PyObject* builtins, const char* name) {
  if (candidate == nullptr || !PyCFunction_CheckExact(candidate))
    return false;
  auto* function = reinterpret_cast<PyCFunctionObject*>(candidate);
  return function->m_self != nullptr && PyModule_Check(function->m_self) &&
         PyModule_GetDict(function->m_self) == builtins &&
         std::strcmp(function->m_ml->ml_name, name) == 0;
}

// The `except` clause's test of a looked-up target, then its match (the target is
// valid, so the match is bounded).  Refuses an invalid target with the host's
// TypeError, raised while `error` is being handled.
bool clause_matches(PyObject* error, PyObject* target) {
  bool valid = true;
  if (PyTuple_Check(target)) {
    for (Py_ssize_t i = 0; valid && i < PyTuple_GET_SIZE(target); ++i)
      valid = PyExceptionClass_Check(PyTuple_GET_ITEM(target, i));
  } else {
    valid = PyExceptionClass_Check(target);
  }
  if (!valid) {
    raise(PyExc_TypeError,
          "catching classes that do not inherit from BaseException is not allowed");
  }
  return PyErr_GivenExceptionMatches(error, target) != 0;
}

// Makes `error` the exception being handled for the life of the object, as an except
// clause does: what is raised meanwhile gets it as its context.  The thread's top
// handled-exception entry is swapped and put back exactly as it was.
class Handling {
public:
  explicit Handling(PyObject* error) : item_(PyThreadState_Get()->exc_info) {
#if PY_VERSION_HEX < 0x030B0000
    saved_type_ =
        std::exchange(item_->exc_type, Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(error))));
    saved_traceback_ = std::exchange(item_->exc_traceback, PyException_GetTraceback(error));
#endif
    saved_ = std::exchange(item_->exc_value, Py_NewRef(error));
  }
  ~Handling() {
    // Released after the entry is whole again: a release can run code.
    PyObject* value = std::exchange(item_->exc_value, saved_);
#if PY_VERSION_HEX < 0x030B0000
    PyObject* type = std::exchange(item_->exc_type, saved_type_);
    PyObject* traceback = std::exchange(item_->exc_traceback, saved_traceback_);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
#endif
    Py_XDECREF(value);
  }
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;

private:
  _PyErr_StackItem* item_;
  PyObject* saved_ = nullptr;
#if PY_VERSION_HEX < 0x030B0000
  PyObject* saved_type_ = nullptr;
  PyObject* saved_traceback_ = nullptr;
#endif
};

// The pending exception, normalised and owned; the error indicator is cleared.
py::object fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return steal(PyErr_GetRaisedException());
#else
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr)
    PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return steal(value);
#endif
}

[[noreturn]] void restore_error(py::object error) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(error.release().ptr());
#else
  PyObject* value = error.release().ptr();
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                PyException_GetTraceback(value));
#endif
  throw_error();
}

// `raise error from None`, as the statement does it.
[[noreturn]] void raise_from_none(py::handle error) {
  py::object instance = exception_instance(error);
  PyException_SetCause(instance.ptr(), nullptr); // also sets __suppress_context__
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw_error();
}

// ---- json.loads ---------------------------------------------------------------------

// The dicts whose contents the road depends on, in the order of JsonRoad::Seen::stamps.
enum JsonDict { kJsonGlobals, kDecoderGlobals, kBuiltins, kDecoderAttributes, kKwdefaults, kDicts };

// Everything between json.loads(text) and the scanner, as captured.  Held by a
// shared pointer that each call takes first, so that a new capture (a caller's code
// can import the package afresh from any lookup or hook) never frees what a running
// call uses.
struct JsonRoad {
  py::object json;         // the module
  py::object json_dict;    // its namespace, loads' globals
  py::object decoder_dict; // json.decoder's namespace, the decoder methods' globals
  py::object builtins;     // the functions' builtins
  FunctionState loads, decode, raw_decode;
  py::object decoder; // json._default_decoder
  py::object decoder_type, decoder_mro;
  py::object decode_error;    // json.decoder.JSONDecodeError
  py::object scanner_type;    // _json's scanner
  ternaryfunc scanner_call;   // its call, as _json defines it
  py::object isinstance, len; // the builtins, genuine

  // What the last check of the dicts found.
  struct Seen {
    bool known = false;
    bool open = false;
    py::object attributes; // the decoder's __dict__
    py::object kwdefaults; // loads.__kwdefaults__
    std::array<uint64_t, kDicts> stamps{};
  };
  mutable Seen seen;

  // What a check let go of: released once the call is over, as releasing can run code.
  struct Retired {
    py::object attributes, kwdefaults;
  };

  std::array<PyObject*, kDicts> dicts(PyObject* attributes, PyObject* kwdefaults) const {
    return {json_dict.ptr(), decoder_dict.ptr(), builtins.ptr(), attributes, kwdefaults};
  }

  static std::array<uint64_t, kDicts> stamps_of(const std::array<PyObject*, kDicts>& all) {
    std::array<uint64_t, kDicts> stamps{};
    for (size_t i = 0; i < kDicts; ++i)
      stamps[i] = kWatchesAttributes || i != kDecoderAttributes ? dict_stamp(all[i]) : 0;
    return stamps;
  }

  // Whether the dicts hold what the road needs; runs no code.  Remembered with the
  // dicts' stamps, so that it is looked at again only after a change (the decoder's
  // attributes at each call where no stamp follows them).
  bool dicts_open(PyObject* attributes, PyObject* kwdefaults, Retired& retired) const {
    const auto all = dicts(attributes, kwdefaults);
    if (!seen.known || seen.attributes.ptr() != attributes || seen.kwdefaults.ptr() != kwdefaults ||
        seen.stamps != stamps_of(all)) {
      bool open = true;
      for (PyObject* dict : all)
        open = open && watch_dict(dict) && only_text_keys(dict);
      open = open && globals_open() && attributes_open(attributes) && kwdefaults_open(kwdefaults);
      // Stamped after the checks: the first watch of a dict may itself count as a change.
      seen.stamps = stamps_of(all);
      retired.attributes = std::exchange(seen.attributes, borrow(attributes));
      retired.kwdefaults = std::exchange(seen.kwdefaults, borrow(kwdefaults));
      seen.open = open;
      seen.known = true;
      return open;
    }
    if (!kWatchesAttributes && seen.open)
      return only_text_keys(attributes) && attributes_open(attributes);
    return seen.open;
  }

  // The names loads, decode and raw_decode look up: json's own bindings and the
  // genuine builtins.
  bool globals_open() const {
    PyObject* json_ns = json_dict.ptr();
    PyObject* decoder_ns = decoder_dict.ptr();
    PyObject* b = builtins.ptr();
    return peek(json_ns, IOP_ID("loads")) == loads.function.ptr() &&
           peek(json_ns, IOP_ID("_default_decoder")) == decoder.ptr() &&
           peek(json_ns, IOP_ID("isinstance")) == nullptr &&
           peek(json_ns, IOP_ID("str")) == nullptr && peek(decoder_ns, IOP_ID("len")) == nullptr &&
           peek(decoder_ns, IOP_ID("StopIteration")) == nullptr &&
           peek(decoder_ns, IOP_ID("JSONDecodeError")) == decode_error.ptr() &&
           peek(b, IOP_ID("isinstance")) == isinstance.ptr() &&
           peek(b, IOP_ID("len")) == len.ptr() &&
           peek(b, IOP_ID("str")) == reinterpret_cast<PyObject*>(&PyUnicode_Type) &&
           peek(b, IOP_ID("StopIteration")) == PyExc_StopIteration;
  }

  // The decoder's own attributes: the methods come from its class, the scanner is
  // its own.
  static bool attributes_open(PyObject* attributes) {
    return peek(attributes, IOP_ID("decode")) == nullptr &&
           peek(attributes, IOP_ID("raw_decode")) == nullptr &&
           peek(attributes, IOP_ID("scan_once")) != nullptr;
  }

  // loads(s) with every keyword argument at its default None: decode by
  // _default_decoder.
  static bool kwdefaults_open(PyObject* kwdefaults) {
    static const char* const names[] = {"cls",       "object_hook",    "parse_float",
                                        "parse_int", "parse_constant", "object_pairs_hook"};
    if (PyDict_GET_SIZE(kwdefaults) != static_cast<Py_ssize_t>(std::size(names)))
      return false;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwdefaults, &pos, &key, &value)) {
      if (value != Py_None)
        return false;
      bool known = false;
      for (const char* name : names)
        known = known || PyUnicode_CompareWithASCIIString(key, name) == 0;
      if (!known)
        return false;
    }
    return true;
  }

  // Empty when json.loads(text) would not reach the decoder's scan_once through the
  // genuine functions; the scanner otherwise.  Runs no code.
  py::object scanner_for(py::handle module, PyObject* attributes, Retired& retired) const {
    if (module.ptr() != json.ptr() || !PyModule_CheckExact(module.ptr()))
      return py::object();
    PyObject* kwdefaults = PyFunction_GET_KW_DEFAULTS(loads.function.ptr());
    if (!loads.unchanged(loads.function.ptr(), false) || kwdefaults == nullptr ||
        !PyDict_CheckExact(kwdefaults) || !decode.unchanged(decode.function.ptr()) ||
        !raw_decode.unchanged(raw_decode.function.ptr())) {
      return py::object();
    }
    auto* type = reinterpret_cast<PyTypeObject*>(decoder_type.ptr());
    if (Py_TYPE(decoder.ptr()) != type || type->tp_mro != decoder_mro.ptr() ||
        type->tp_getattro != PyObject_GenericGetAttr ||
        _PyType_Lookup(type, IOP_ID("decode")) != decode.function.ptr() ||
        _PyType_Lookup(type, IOP_ID("raw_decode")) != raw_decode.function.ptr() ||
        _PyType_Lookup(type, IOP_ID("scan_once")) != nullptr) {
      return py::object();
    }
    if (!dicts_open(attributes, kwdefaults, retired))
      return py::object();
    PyObject* scanner = peek(attributes, IOP_ID("scan_once"));
    auto* scanner_class = reinterpret_cast<PyTypeObject*>(scanner_type.ptr());
    if (scanner == nullptr || Py_TYPE(scanner) != scanner_class ||
        scanner_class->tp_call != scanner_call) {
      return py::object();
    }
    return borrow(scanner);
  }

  // A name the decoder's methods look up after the scanner ran: what the check found
  // while nothing has changed, else looked up as the methods would.
  py::object decoder_global(PyObject* name, PyObject* checked) const {
    if (seen.known && seen.open && seen.stamps[kDecoderGlobals] == dict_stamp(decoder_dict.ptr()) &&
        seen.stamps[kBuiltins] == dict_stamp(builtins.ptr())) {
      return borrow(checked);
    }
    return load_global(decoder_dict.ptr(), builtins.ptr(), name);
  }
};

std::shared_ptr<const JsonRoad>& json_road() {
  static auto* const road = new std::shared_ptr<const JsonRoad>(); // never destroyed
  return *road;
}

// decode(self, s, _w=WHITESPACE.match): the direct road skips "[ \t\n\r]*" itself,
// so the default must still be that pattern's match.
bool decode_skips_json_blanks(const FunctionState& decode, PyObject* decoder_dict) {
  PyObject* defaults = decode.defaults.ptr();
  if (defaults == nullptr || PyTuple_GET_SIZE(defaults) != 1)
    return false;
  py::object whitespace =
      py::reinterpret_borrow<py::object>(peek(decoder_dict, IOP_ID("WHITESPACE")));
  if (!whitespace)
    return false;
  PyObject* pattern = PyObject_GetAttrString(whitespace.ptr(), "pattern");
  PyObject* bound = PyObject_GetAttrString(PyTuple_GET_ITEM(defaults, 0), "__self__");
  bool ok = pattern != nullptr && bound == whitespace.ptr() && PyUnicode_Check(pattern) &&
            PyUnicode_CompareWithASCIIString(pattern, "[ \\t\\n\\r]*") == 0;
  Py_XDECREF(pattern);
  Py_XDECREF(bound);
  if (PyErr_Occurred())
    forgive();
  return ok;
}

py::object import_or_none(const char* name) {
  PyObject* module = PyImport_ImportModule(name);
  if (module == nullptr)
    forgive();
  return py::reinterpret_steal<py::object>(module);
}

// The road as `json` and everything on its way are now; empty when anything is not
// what the road knows.
std::shared_ptr<const JsonRoad> make_json_road(py::handle json) {
  if (!json || !PyModule_CheckExact(json.ptr()))
    return nullptr;
  // The imports run code; everything after them runs none until the pattern check.
  py::object decoder_module = import_or_none("json.decoder");
  py::object native = import_or_none("_json");
  if (!decoder_module || !native || !PyModule_CheckExact(decoder_module.ptr()) ||
      !PyModule_CheckExact(native.ptr())) {
    return nullptr;
  }
  auto road = std::make_shared<JsonRoad>();
  road->json = borrow(json.ptr());
  road->json_dict = borrow(PyModule_GetDict(json.ptr()));
  road->decoder_dict = borrow(PyModule_GetDict(decoder_module.ptr()));
  PyObject* native_dict = PyModule_GetDict(native.ptr());
  for (PyObject* dict : {road->json_dict.ptr(), road->decoder_dict.ptr(), native_dict}) {
    if (!only_text_keys(dict))
      return nullptr;
  }
  PyObject* json_ns = road->json_dict.ptr();
  PyObject* decoder_ns = road->decoder_dict.ptr();
  road->decoder = py::reinterpret_borrow<py::object>(peek(json_ns, IOP_ID("_default_decoder")));
  road->decoder_type = py::reinterpret_borrow<py::object>(peek(decoder_ns, IOP_ID("JSONDecoder")));
  road->decode_error =
      py::reinterpret_borrow<py::object>(peek(decoder_ns, IOP_ID("JSONDecodeError")));
  road->scanner_type =
      py::reinterpret_borrow<py::object>(peek(native_dict, IOP_ID("make_scanner")));
  PyObject* decoder_type = road->decoder_type.ptr();
  PyObject* scanner_type = road->scanner_type.ptr();
  if (!road->decoder || !decoder_type || !road->decode_error || !scanner_type ||
      !PyType_CheckExact(decoder_type) || !PyType_CheckExact(scanner_type) ||
      Py_TYPE(road->decoder.ptr()) != reinterpret_cast<PyTypeObject*>(decoder_type)) {
    return nullptr;
  }
  auto* decoder_class = reinterpret_cast<PyTypeObject*>(decoder_type);
  auto* scanner_class = reinterpret_cast<PyTypeObject*>(scanner_type);
  road->decoder_mro = py::reinterpret_borrow<py::object>(decoder_class->tp_mro);
  // The scanner's call is the one _json defines: its own slot wrapper, not a
  // caller's __call__ (the type takes attributes).
  PyObject* call = peek(scanner_class->tp_dict, IOP_ID("__call__"));
  if (call == nullptr || !Py_IS_TYPE(call, &PyWrapperDescr_Type) ||
      PyDescr_TYPE(call) != scanner_class || scanner_class->tp_call == nullptr) {
    return nullptr;
  }
  road->scanner_call = scanner_class->tp_call;
  if (!road->loads.capture(peek(json_ns, IOP_ID("loads")), json_ns) ||
      !road->decode.capture(peek(decoder_class->tp_dict, IOP_ID("decode")), decoder_ns) ||
      !road->raw_decode.capture(peek(decoder_class->tp_dict, IOP_ID("raw_decode")), decoder_ns)) {
    return nullptr;
  }
  PyObject* builtins = road->loads.builtins();
  if (road->decode.builtins() != builtins || road->raw_decode.builtins() != builtins ||
      !only_text_keys(builtins)) {
    return nullptr;
  }
  road->builtins = borrow(builtins);
  PyObject* isinstance = peek(builtins, IOP_ID("isinstance"));
  PyObject* len = peek(builtins, IOP_ID("len"));
  if (!is_builtin_function(isinstance, builtins, "isinstance") ||
      !is_builtin_function(len, builtins, "len")) {
    return nullptr;
  }
  road->isinstance = borrow(isinstance);
  road->len = borrow(len);
  if (!decode_skips_json_blanks(road->decode, decoder_ns))
    return nullptr;
  return road;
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

// What decode and raw_decode do once scan_once(text, start) has been called: the
// value with nothing but blanks after it, or the error they raise.  The scanner is
// called once, here, and never again on the ordinary road.
py::object finish_scan(const JsonRoad& road, PyObject* text, PyObject* result) {
  if (result == nullptr) {
    // raw_decode: except StopIteration as err:
    //     raise JSONDecodeError("Expecting value", s, err.value) from None
    py::object error = fetch_error();
    {
      Handling handling(error.ptr());
      py::object stop = road.decoder_global(IOP_ID("StopIteration"), PyExc_StopIteration);
      if (clause_matches(error.ptr(), stop.ptr())) {
        py::object position = getattr(error, IOP_ID("value"));
        py::object cls = road.decoder_global(IOP_ID("JSONDecodeError"), road.decode_error.ptr());
        py::object raised = call(cls, {py::str("Expecting value"), borrow(text), position});
        raise_from_none(raised);
      }
    }
    restore_error(std::move(error));
  }
  py::object owned = steal(result);
  // The genuine scanner answers (value, end) with an int end.
  if (!PyTuple_CheckExact(result) || PyTuple_GET_SIZE(result) != 2 ||
      !PyLong_CheckExact(PyTuple_GET_ITEM(result, 1))) {
    raise(PyExc_SystemError, "json's scanner gave an unexpected answer");
  }
  py::object value = borrow(PyTuple_GET_ITEM(result, 0));
  Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result, 1));
  if (end == -1 && PyErr_Occurred())
    throw_error();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
  if (end < 0 || end > length)
    raise(PyExc_SystemError, "json's scanner gave an unexpected answer");
  // decode: end = _w(s, end).end(); if end != len(s): raise JSONDecodeError("Extra data", s, end)
  end = skip_json_blanks(text, end);
  py::object len = road.decoder_global(IOP_ID("len"), road.len.ptr());
  bool extra;
  py::object end_object;
  if (len.ptr() == road.len.ptr()) {
    extra = end != length;
  } else {
    end_object = steal(PyLong_FromSsize_t(end));
    py::object size = call(len, {borrow(text)});
    extra = truthy(steal(PyObject_RichCompare(end_object.ptr(), size.ptr(), Py_NE)));
  }
  if (extra) {
    if (!end_object)
      end_object = steal(PyLong_FromSsize_t(end));
    py::object cls = road.decoder_global(IOP_ID("JSONDecodeError"), road.decode_error.ptr());
    raise_exception(call(cls, {py::str("Extra data"), borrow(text), end_object}));
  }
  return value;
}

} // namespace

void capture_json(py::handle json) {
  // The new road is in place before the old one is let go: releasing it runs code.
  std::shared_ptr<const JsonRoad> road = make_json_road(json);
  json_road().swap(road);
}

py::object json_loads(py::handle json, py::handle text) {
  PyObject* s = text.ptr();
  if (PyUnicode_CheckExact(s)) {
    // Held for the whole call: a lookup or a hook may capture the road again.
    std::shared_ptr<const JsonRoad> road = json_road();
    if (road) {
      // Before the checks, as the allocations may collect garbage: the decoder's
      // __dict__ and the first index (json.loads starts at the first non-blank).
      PyObject* dict = PyObject_GenericGetDict(road->decoder.ptr(), nullptr);
      if (dict == nullptr)
        forgive();
      py::object attributes = py::reinterpret_steal<py::object>(dict);
      py::object start = steal(PyLong_FromSsize_t(skip_json_blanks(s, 0)));
      bool bom = PyUnicode_GET_LENGTH(s) > 0 && PyUnicode_READ_CHAR(s, 0) == 0xFEFF;
      if (attributes && PyDict_CheckExact(attributes.ptr()) && !bom) {
        JsonRoad::Retired retired;
        if (py::object scanner = road->scanner_for(json, attributes.ptr(), retired)) {
          PyObject* args[] = {s, start.ptr()};
          PyObject* result = PyObject_Vectorcall(scanner.ptr(), args, 2, nullptr);
          return finish_scan(*road, s, result);
        }
      }
    }
  }
  return call_method(IOP_ID("loads"), {json, text});
}

// ---- record construction ------------------------------------------------------------

// What cls(**data) relies on, as captured: type.__call__, object.__new__, BaseModel's
// __init__ and attribute lookup, and each record's validator.
struct RecordRoad::State {
  std::vector<py::object> classes;
  std::vector<py::object> mros;       // each class's __mro__
  std::vector<py::object> validators; // each class's __pydantic_validator__
  std::vector<getattrofunc> getattro; // each class's attribute lookup slot
  FunctionState init;                 // BaseModel.__init__
  py::object object_getattribute;     // object.__getattribute__
  // pydantic_core's SchemaValidator, its MRO and its validate_python (the type
  // takes attributes, so the method is looked at on each call).
  py::object validator_type, validator_mro, validate_python;
  py::object no_args; // ()

  // The index of `cls` among the classes whose construction is still what was
  // captured, up to the call of __init__; -1 otherwise.  Runs no code.
  ptrdiff_t find(PyObject* cls) const {
    auto at = std::find_if(classes.begin(), classes.end(),
                           [cls](const py::object& c) { return c.ptr() == cls; });
    if (at == classes.end())
      return -1;
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    if (Py_TYPE(cls)->tp_call != PyType_Type.tp_call || type->tp_new != PyBaseObject_Type.tp_new)
      return -1;
    return at - classes.begin();
  }

  // The type versions at which each class's lookups last gave what was captured
  // (a change of a class or of a base gives it a new version): the class's, then
  // the validator type's.
  mutable std::vector<std::pair<unsigned int, unsigned int>> checked;

  // Whether type(instance).__init__(instance, **data) is BaseModel.__init__, reaching
  // the captured validator; runs no code.
  bool init_open(ptrdiff_t i) const {
    const auto at = static_cast<size_t>(i);
    auto* type = reinterpret_cast<PyTypeObject*>(classes[at].ptr());
    PyObject* validator = validators[at].ptr();
    auto* validator_class = reinterpret_cast<PyTypeObject*>(validator_type.ptr());
    // What no version covers: the function's code and defaults, the validator's class.
    PyObject* init_function = init.function.ptr();
    if (Py_TYPE(validator) != validator_class || !init.unchanged(init_function))
      return false;
    if (checked[at] == std::pair(version_of(type), version_of(validator_class)) &&
        checked[at].first != 0 && checked[at].second != 0) {
      return true;
    }
    bool open =
        validator_class->tp_mro == validator_mro.ptr() &&
        validator_class->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(validator_class, IOP_ID("validate_python")) == validate_python.ptr() &&
        type->tp_mro == mros[at].ptr() && type->tp_getattro == getattro[at] &&
        _PyType_Lookup(type, IOP_ID("__init__")) == init_function &&
        _PyType_Lookup(type, IOP_ID("__getattribute__")) == object_getattribute.ptr() &&
        _PyType_Lookup(type, IOP_ID("__pydantic_validator__")) == validator;
    // The lookups give each type a valid version when they can.
    checked[at] =
        open ? std::pair(version_of(type), version_of(validator_class)) : std::pair(0u, 0u);
    return open;
  }

  static unsigned int version_of(PyTypeObject* type) {
    return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) ? type->tp_version_tag : 0;
  }

  py::object construct(ptrdiff_t i, py::handle data) const;
};

// cls(**data) as type.__call__ does it for a record: object.__new__(cls, **data),
// then __init__, which for BaseModel.__init__ is
// cls.__pydantic_validator__.validate_python(data, self_instance=instance).  `data`
// is a new dict that the record may keep.
py::object RecordRoad::State::construct(ptrdiff_t i, py::handle data) const {
  const State& state = *this;
  auto* type = reinterpret_cast<PyTypeObject*>(state.classes[static_cast<size_t>(i)].ptr());
  py::object instance = steal(type->tp_new(type, state.no_args.ptr(), data.ptr()));
  // After the allocation, which may have run a finaliser, as the ordinary road
  // looks at __init__ after it too.
  if (Py_TYPE(instance.ptr()) == type && state.init_open(i)) {
    call_method(IOP_ID("validate_python"),
                {state.validators[static_cast<size_t>(i)], data, instance},
                IOP_KWNAMES("self_instance"));
    return instance;
  }
  if (!PyObject_TypeCheck(instance.ptr(), type))
    return instance;
  initproc init = Py_TYPE(instance.ptr())->tp_init;
  if (init != nullptr)
    check(init(instance.ptr(), state.no_args.ptr(), data.ptr()));
  return instance;
}

void RecordRoad::capture(const std::vector<py::object>& classes) {
  // The new state is in place before the old one is let go: releasing it runs code.
  std::shared_ptr<const State> old = std::move(*state_);
  state_->reset();
  py::object pydantic_main = import_or_none("pydantic.main");
  py::object pydantic_core = import_or_none("pydantic_core");
  if (!pydantic_main || !pydantic_core)
    return;
  auto state = std::make_shared<State>();
  state->no_args = steal(PyTuple_New(0));
  state->object_getattribute = py::reinterpret_borrow<py::object>(
      _PyType_Lookup(&PyBaseObject_Type, IOP_ID("__getattribute__")));
  PyObject* main_dict = PyModule_GetDict(pydantic_main.ptr());
  PyObject* core_dict = PyModule_GetDict(pydantic_core.ptr());
  if (!state->object_getattribute || !only_text_keys(main_dict) || !only_text_keys(core_dict))
    return;
  py::object base = py::reinterpret_borrow<py::object>(peek(main_dict, IOP_ID("BaseModel")));
  py::object validator_type =
      py::reinterpret_borrow<py::object>(peek(core_dict, IOP_ID("SchemaValidator")));
  if (!base || !PyType_Check(base.ptr()) || !validator_type ||
      !PyType_CheckExact(validator_type.ptr())) {
    return;
  }
  // A validator has no attributes of its own, and its method is the one its
  // native type defines.
  auto* validator_class = reinterpret_cast<PyTypeObject*>(validator_type.ptr());
  PyObject* validate = peek(validator_class->tp_dict, IOP_ID("validate_python"));
  if (validator_class->tp_dictoffset != 0 || validate == nullptr ||
      !Py_IS_TYPE(validate, &PyMethodDescr_Type) || PyDescr_TYPE(validate) != validator_class) {
    return;
  }
  state->validator_type = validator_type;
  state->validator_mro = borrow(validator_class->tp_mro);
  state->validate_python = borrow(validate);
  auto* base_type = reinterpret_cast<PyTypeObject*>(base.ptr());
  if (!state->init.capture(peek(base_type->tp_dict, IOP_ID("__init__")), main_dict) ||
      state->init.kwdefaults || state->init.defaults) {
    return;
  }
  for (const py::object& candidate : classes) {
    PyObject* cls = candidate.ptr();
    if (cls == nullptr || !PyType_Check(cls) ||
        !PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(cls), base_type)) {
      return;
    }
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    PyObject* validator = _PyType_Lookup(type, IOP_ID("__pydantic_validator__"));
    if (validator == nullptr ||
        Py_TYPE(validator) != reinterpret_cast<PyTypeObject*>(validator_type.ptr()))
      return;
    state->classes.push_back(borrow(cls));
    state->mros.push_back(borrow(type->tp_mro));
    state->validators.push_back(borrow(validator));
    state->getattro.push_back(type->tp_getattro);
    state->checked.emplace_back(0, 0);
    if (state->find(cls) < 0 ||
        !state->init_open(static_cast<ptrdiff_t>(state->classes.size() - 1)))
      return;
  }
  *state_ = std::move(state);
}

bool RecordRoad::open_for(py::handle cls) const {
  const std::shared_ptr<const State>& state = *state_;
  if (!state)
    return false;
  const ptrdiff_t at = state->find(cls.ptr());
  return at >= 0 && state->init_open(at);
}

py::object RecordRoad::build(py::handle cls, PyObject* kwnames, const py::handle* values) const {
  const Py_ssize_t n = PyTuple_GET_SIZE(kwnames);
  // Held for the whole call: a finaliser or a validator may capture again.
  std::shared_ptr<const State> state = *state_;
  if (state) {
    py::object data = new_dict();
    for (Py_ssize_t i = 0; i < n; ++i)
      dict_set(data, PyTuple_GET_ITEM(kwnames, i), values[i]);
    // Looked at after the dict is built (its allocations may collect garbage).
    ptrdiff_t at = state->find(cls.ptr());
    if (at >= 0)
      return state->construct(at, data);
  }
  std::vector<PyObject*> args(static_cast<size_t>(n) + 1);
  args[0] = nullptr;
  for (Py_ssize_t i = 0; i < n; ++i)
    args[static_cast<size_t>(i) + 1] = values[i].ptr();
  return steal(
      PyObject_Vectorcall(cls.ptr(), args.data() + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

py::object RecordRoad::build_from_mapping(py::handle cls, py::handle mapping) const {
  std::shared_ptr<const State> state = *state_;
  if (state && PyDict_CheckExact(mapping.ptr())) {
    // Only exact text keys: keyword names that no binding step compares or hashes
    // with code of their own.  Looking at them runs no code.
    if (only_text_keys(mapping.ptr())) {
      py::object data = steal(PyDict_Copy(mapping.ptr()));
      ptrdiff_t at = state->find(cls.ptr());
      if (at >= 0)
        return state->construct(at, data);
    }
  }
  return call_with_mapping(cls, mapping);
}

} // namespace interop
