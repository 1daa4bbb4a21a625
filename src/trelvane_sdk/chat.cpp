// trelvane_sdk.chat: chat completions, answered whole or streamed.
#include <array>
#include <memory>

#include "interop/lazy_iterator.h"
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

// The string is made on the first call and kept in the static, so later calls hand out the same
// pointer. Callers borrow it and must not release it.
PyObject* completions_path() {
  static PyObject* const path = interop::intern("/v1/chat/completions");
  return path;
}

PyObject* post() {
  static PyObject* const method = interop::intern("POST");
  return method;
}

// ---- the genuine objects ------------------------------------------------------------
//
// Two steps of every event cost more in the host's wrappers than in their work:
// json.loads (three Python frames and two regular-expression matches around the C
// scanner) and the construction of a record (type.__call__ and BaseModel.__init__, with
// two keyword mappings, around the record's validator).  When every object on that way
// is the one this module found when it loaded -- checked at each use, so that a patched
// module binding, attribute, method or function body takes the ordinary road -- the
// scanner and the validator are called directly, with the arguments that the wrappers
// would give them, which gives the same results.  Anything unexpected on the direct
// road falls back to the ordinary one.

// A function as it was when captured: the object, its code and its defaults.
struct FunctionState {
  // Owned references once capture() has succeeded. Holding them keeps the addresses from being
  // reused, so the pointer comparisons in unchanged() cannot mistake a new object for the captured
  // one.
  PyObject* function = nullptr;
  PyObject* code = nullptr;
  PyObject* defaults = nullptr;
  PyObject* kwdefaults = nullptr;

  // Accepts only a plain Python function whose globals are the expected namespace, which refuses a
  // replacement defined in another module. A null candidate is a plain refusal, so the result of
  // dict_item() can be passed straight in. Nothing is stored on refusal. Earlier contents are
  // overwritten without being released, so a struct that is used again needs release() first.
  bool capture(PyObject* candidate, PyObject* expected_globals) {
    if (candidate == nullptr || !PyFunction_Check(candidate))
      return false;
    if (PyFunction_GET_GLOBALS(candidate) != expected_globals)
      return false;
    function = Py_NewRef(candidate);
    code = Py_NewRef(PyFunction_GET_CODE(candidate));
    // A function without defaults has null here. The null is kept and compared like any other
    // pointer, so defaults added later count as a change.
    defaults = Py_XNewRef(PyFunction_GET_DEFAULTS(candidate));
    kwdefaults = Py_XNewRef(PyFunction_GET_KW_DEFAULTS(candidate));
    return true;
  }
  // Compares by identity. The code pointer is tested as well as the function, because assigning to
  // __code__ changes the body while the function object stays the same. Call this only after a
  // successful capture: with `function` null, a null `found` would pass the first test and the
  // macros would read through null. The callers test json_ok or records_ok first.
  bool unchanged(PyObject* found) const {
    return found == function && PyFunction_GET_CODE(function) == code &&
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

// The values index both kRecordNames and Genuine::records, so the order here and in the table must
// agree: kChunkRecord is 4, and entry 4 is "ChatCompletionChunk".
enum Record { kMessageRecord, kChoiceRecord, kUsageRecord, kCompletionRecord, kChunkRecord };
constexpr const char* kRecordNames[] = {"ChatMessage", "ChatCompletionChoice",
                                        "ChatCompletionUsage", "ChatCompletion",
                                        "ChatCompletionChunk"};
// Derived from the table, so a name added there also widens Genuine::records and the capture loop.
// The enum needs its new value at the same position.
constexpr size_t kRecordCount = sizeof(kRecordNames) / sizeof(kRecordNames[0]);

// Strong references held for the life of the process (never released at shutdown);
// replaced when the module loads again.
struct Genuine {
  // Set last, once all the json fields are filled, and tested before any of them is read. It is
  // independent of records_ok: a surprise in json leaves the direct construction of records open,
  // and the other way round.
  bool json_ok = false;
  PyObject* json = nullptr; // the module, and its namespace
  PyObject* json_dict = nullptr;
  FunctionState loads, decode, raw_decode;
  PyObject* decoder = nullptr; // json._default_decoder
  PyObject* decoder_type = nullptr;

  bool records_ok = false;
  // Indexed by Record. The entries may be partly filled while records_ok is false, and release()
  // drops those too.
  std::array<PyObject*, kRecordCount> records{};
  FunctionState init; // BaseModel.__init__
  // The tp_new slot of the first record class. genuine_record() demands the same slot of whichever
  // class it is asked about.
  newfunc record_new = nullptr;

  // The flags fall before any reference is dropped, because dropping one can run Python code, and
  // such code must find the direct road closed. record_new keeps its old value, which is not read
  // while records_ok is false.
  void release() {
    json_ok = records_ok = false;
    Py_CLEAR(json);
    Py_CLEAR(json_dict);
    loads.release();
    decode.release();
    raw_decode.release();
    Py_CLEAR(decoder);
    Py_CLEAR(decoder_type);
    for (PyObject*& record : records)
      Py_CLEAR(record);
    init.release();
  }
};

// capture_genuine() fills this one instance, and genuine_scanner() and genuine_record() read it.
Genuine& genuine() {
  static Genuine* const instance = new Genuine(); // never destroyed
  return *instance;
}

// Returns a borrowed reference, or nullptr. A failed lookup is cleared and reads as an absent key,
// so it closes the direct road instead of raising an error that the ordinary road would not raise.
PyObject* dict_item(PyObject* dict, PyObject* key) {
  PyObject* found = PyDict_GetItemWithError(dict, key);
  if (found == nullptr && PyErr_Occurred())
    PyErr_Clear();
  return found;
}

// What the chat module found when it loaded.  Any surprise leaves the direct road
// closed; the module loads all the same.
void capture_genuine(py::handle globals) {
  // Emptied first, because capture() and the assignments below overwrite pointers without
  // releasing them, and the module may be loading for a second time.
  Genuine& g = genuine();
  g.release();
  PyObject* json = dict_item(globals.ptr(), IOP_ID("json"));
  // The methods of JSONDecoder have the namespace of json.decoder as their globals, not that of
  // the json package, so capturing them needs this module's dictionary.
  PyObject* decoder_module = PyImport_ImportModule("json.decoder");
  if (decoder_module == nullptr)
    PyErr_Clear();
  if (json != nullptr && PyModule_Check(json) && decoder_module != nullptr) {
    PyObject* dict = PyModule_GetDict(json);
    PyObject* decoder_dict = PyModule_GetDict(decoder_module);
    // The lookups here give borrowed references. They become owned only through capture() or in
    // the block that sets json_ok.
    PyObject* decoder = dict_item(dict, IOP_ID("_default_decoder"));
    PyObject* decoder_type = dict_item(decoder_dict, IOP_ID("JSONDecoder"));
    PyObject* whitespace = dict_item(decoder_dict, IOP_ID("WHITESPACE"));
    // The order matters: decoder_type must be known to be a type before its tp_dict is read. The
    // decoder must be an instance of exactly that class, since a subclass could override decode or
    // raw_decode.
    bool ok = decoder != nullptr && decoder_type != nullptr && PyType_Check(decoder_type) &&
              Py_TYPE(decoder) == reinterpret_cast<PyTypeObject*>(decoder_type) &&
              g.loads.capture(dict_item(dict, IOP_ID("loads")), dict) &&
              g.decode.capture(dict_item(reinterpret_cast<PyTypeObject*>(decoder_type)->tp_dict,
                                         IOP_ID("decode")),
                               decoder_dict) &&
              g.raw_decode.capture(dict_item(reinterpret_cast<PyTypeObject*>(decoder_type)->tp_dict,
                                             IOP_ID("raw_decode")),
                                   decoder_dict);
    // decode(self, s, _w=WHITESPACE.match): the direct road skips "[ \t\n\r]*" itself.
    if (ok) {
      // The single default of decode is a bound method, whose __self__ is the regular expression
      // it belongs to. That must be json.decoder's own WHITESPACE, with a pattern that stands for
      // the four characters skip_json_whitespace() tests. Otherwise the two roads could skip
      // different characters.
      PyObject* defaults = g.decode.defaults;
      ok = whitespace != nullptr && defaults != nullptr && PyTuple_GET_SIZE(defaults) == 1;
      if (ok) {
        PyObject* pattern = PyObject_GetAttrString(whitespace, "pattern");
        PyObject* bound = PyObject_GetAttrString(PyTuple_GET_ITEM(defaults, 0), "__self__");
        // The null and type tests come before the comparison, which needs a real string. The
        // doubled backslashes are meant: the pattern's text holds a backslash and a letter, not
        // the control characters themselves.
        ok = pattern != nullptr && bound == whitespace && PyUnicode_Check(pattern) &&
             PyUnicode_CompareWithASCIIString(pattern, "[ \\t\\n\\r]*") == 0;
        Py_XDECREF(pattern);
        Py_XDECREF(bound);
        // Either attribute lookup may have failed. Its error must be gone before more of the
        // Python API is called.
        if (PyErr_Occurred())
          PyErr_Clear();
      }
    }
    if (ok) {
      // References are taken only after every check has passed, and json_ok is raised after the
      // last of them. If a check failed midway, the functions already captured stay unused until
      // the next release().
      g.json = Py_NewRef(json);
      g.json_dict = Py_NewRef(dict);
      g.decoder = Py_NewRef(decoder);
      g.decoder_type = Py_NewRef(decoder_type);
      g.json_ok = true;
    }
  }
  Py_XDECREF(decoder_module);

  // Without this module records_ok stays false, and build() and build_from_mapping() construct
  // records by calling the class.
  PyObject* pydantic_main = PyImport_ImportModule("pydantic.main");
  if (pydantic_main == nullptr) {
    PyErr_Clear();
    return;
  }
  PyObject* base = dict_item(PyModule_GetDict(pydantic_main), IOP_ID("BaseModel"));
  // __init__ must stand in BaseModel's own dictionary and be a Python function with the globals of
  // pydantic.main, so one patched in from elsewhere before loading is refused.
  bool ok =
      base != nullptr && PyType_Check(base) &&
      g.init.capture(dict_item(reinterpret_cast<PyTypeObject*>(base)->tp_dict, IOP_ID("__init__")),
                     PyModule_GetDict(pydantic_main));
  // All the records qualify or none does, since the first misfit ends the loop with ok false.
  // _PyType_Lookup walks the base classes in order, so finding BaseModel's function means that no
  // class in between overrides __init__. The tp_call test refuses a metaclass that changes what
  // calling the class does.
  for (size_t i = 0; ok && i < kRecordCount; ++i) {
    PyObject* record = PyDict_GetItemString(globals.ptr(), kRecordNames[i]);
    ok = record != nullptr && PyType_Check(record) &&
         PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(record),
                          reinterpret_cast<PyTypeObject*>(base)) &&
         Py_TYPE(record)->tp_call == PyType_Type.tp_call &&
         _PyType_Lookup(reinterpret_cast<PyTypeObject*>(record), IOP_ID("__init__")) ==
             g.init.function;
    if (ok)
      g.records[i] = Py_NewRef(record);
  }
  if (ok) {
    // Only the first class is read here. A record with a different slot still counts as captured,
    // but genuine_record() turns it away at each use.
    g.record_new = reinterpret_cast<PyTypeObject*>(g.records[0])->tp_new;
    g.records_ok = g.record_new != nullptr;
  }
  Py_DECREF(pydantic_main);
  if (PyErr_Occurred())
    PyErr_Clear();
}

// The scanner that json.loads(text) would reach, when `json` and everything between
// its loads and the scanner are still the genuine objects; nullptr otherwise.
py::object genuine_scanner(py::handle json) {
  // The checks follow the way json.loads would go: the module, loads, the default decoder, its
  // decode and raw_decode, and last scan_once. The first difference returns an empty object, which
  // sends the caller down the ordinary road.
  const Genuine& g = genuine();
  if (!g.json_ok || json.ptr() != g.json)
    return py::object();
  // The names are looked up again in the module's dictionary on each call, which is how a later
  // assignment to json.loads or json._default_decoder is noticed. The type test catches an
  // assignment to the decoder's __class__.
  if (!g.loads.unchanged(dict_item(g.json_dict, IOP_ID("loads"))) ||
      dict_item(g.json_dict, IOP_ID("_default_decoder")) != g.decoder ||
      Py_TYPE(g.decoder) != reinterpret_cast<PyTypeObject*>(g.decoder_type)) {
    return py::object();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(g.decoder_type);
  if (!g.decode.unchanged(_PyType_Lookup(type, IOP_ID("decode"))) ||
      !g.raw_decode.unchanged(_PyType_Lookup(type, IOP_ID("raw_decode")))) {
    return py::object();
  }
  // An attribute set on the decoder itself hides a method of its class, so `decoder.decode = f`
  // would pass the class lookups above. The instance dictionary is therefore searched for both
  // names.
  PyObject* instance_dict = PyObject_GenericGetDict(g.decoder, nullptr);
  if (instance_dict == nullptr) {
    PyErr_Clear();
    return py::object();
  }
  // Owns the dictionary until the function returns. The lookups below borrow from it.
  py::object attributes = interop::steal(instance_dict);
  if (dict_item(instance_dict, IOP_ID("decode")) != nullptr ||
      dict_item(instance_dict, IOP_ID("raw_decode")) != nullptr) {
    return py::object();
  }
  // Read from the decoder at every call and not compared with a captured one: raw_decode also
  // calls whatever scan_once the decoder holds at that moment.
  PyObject* scanner = dict_item(instance_dict, IOP_ID("scan_once"));
  return scanner != nullptr ? interop::borrow(scanner) : py::object();
}

// Returns the index of the first character at or after `at` that is not blank, or the length when
// only blanks remain. For "  {}" from 0 it gives 2. An `at` beyond the end comes back unchanged,
// so scan_json() sees that it differs from the length.
Py_ssize_t skip_json_whitespace(PyObject* text, Py_ssize_t at) {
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
  // json.loads refuses text that begins with a byte order mark, so such text goes to the ordinary
  // road for its error. The length is tested first because an empty string has no character 0.
  if (length > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF)
    return py::object();
  // For " [1] " the scan starts at 1, the scanner answers ([1], 4), and skipping blanks from 4
  // reaches 5, the length, so the value is accepted.
  py::object start = interop::steal(PyLong_FromSsize_t(skip_json_whitespace(text, 0)));
  PyObject* args[] = {text, start.ptr()};
  PyObject* result = PyObject_Vectorcall(scanner.ptr(), args, 2, nullptr);
  if (result == nullptr) {
    // not JSON: the ordinary road raises the decode error; other failures go on
    if (!PyErr_ExceptionMatches(PyExc_StopIteration) && !PyErr_ExceptionMatches(PyExc_ValueError)) {
      // A MemoryError or a KeyboardInterrupt, for example, leaves here at once instead of being
      // followed by a second scan.
      interop::throw_error();
    }
    PyErr_Clear();
    return py::object();
  }
  // From here the tuple is owned, so each early return below releases it.
  py::object owned = interop::steal(result);
  // scan_once is not compared with a captured object, so the shape of its answer is checked before
  // the tuple macros read it.
  if (!PyTuple_CheckExact(result) || PyTuple_GET_SIZE(result) != 2 ||
      !PyLong_CheckExact(PyTuple_GET_ITEM(result, 1))) {
    return py::object();
  }
  // -1 is both a possible value and the sign of an error, so PyErr_Occurred() decides which it is.
  Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(result, 1));
  if (end == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return py::object();
  }
  // Text after the value closes this road: for "{} x" the scanner ends at 2 and the blanks at 3,
  // but the length is 4. The ordinary road then raises the error for the extra data.
  if (end < 0 || skip_json_whitespace(text, end) != length)
    return py::object();
  // The value is borrowed from the tuple, so it gets a reference of its own before `owned` lets
  // the tuple go.
  return interop::borrow(PyTuple_GET_ITEM(result, 0));
}

// json.loads(data) with `json` as the chat module's namespace holds it now.
py::object loads(py::handle json, py::handle data) {
  // Only an exact str qualifies. Bytes must first be decoded by json.loads, and a subclass of str
  // is left to it as well.
  if (PyUnicode_CheckExact(data.ptr())) {
    if (py::object scanner = genuine_scanner(json)) {
      if (py::object value = scan_json(scanner, data.ptr()))
        return value;
    }
  }
  // Also reached when scan_json() gave up, so malformed text is scanned twice: once to find that
  // it is bad and once to raise the proper error.
  return interop::call_method(IOP_ID("loads"), {json, data});
}

// Whether calling `cls` is the genuine record's construction: type.__call__, the
// record's own __new__ and BaseModel.__init__, unchanged.
bool genuine_record(py::handle cls, Record which) {
  // records_ok comes first, because while it is false the captured pointers may be null.
  const Genuine& g = genuine();
  if (!g.records_ok || cls.ptr() != g.records[which])
    return false;
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  // Assigning __new__ or __init__ on the class after loading alters the slot or the lookup result,
  // and the record is then built by calling the class.
  return Py_TYPE(cls.ptr())->tp_call == PyType_Type.tp_call && type->tp_new == g.record_new &&
         g.init.unchanged(_PyType_Lookup(type, IOP_ID("__init__")));
}

// What type.__call__ and BaseModel.__init__ do for cls(**data): a new instance, then
// cls.__pydantic_validator__.validate_python(data, self_instance=instance).  `data`
// is a new mapping that the record may keep.  Empty when the validator is not a plain
// class attribute (the caller then calls the class).
py::object validate_record(py::handle cls, py::handle data) {
  // Call this only after genuine_record() has accepted `cls`, since it goes past the metaclass,
  // __new__ as Python sees it and __init__.
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  PyObject* validator = _PyType_Lookup(type, IOP_ID("__pydantic_validator__"));
  // Ordinary attribute access would call tp_descr_get and use what that returns, so the raw object
  // found here stands for the attribute only when it has no such slot.
  if (validator == nullptr || Py_TYPE(validator)->tp_descr_get != nullptr)
    return py::object();
  // The lookup gave a borrowed reference, and validation can run Python code that replaces the
  // class attribute, so the validator is held until it has returned.
  py::object keep = interop::borrow(validator);
  static PyObject* const no_args = interop::check(PyTuple_New(0));
  // The instance has no field values yet. validate_python() fills it in through self_instance,
  // which is why its return value is not used. When validation fails, the exception leaves this
  // function and the unfinished instance is dropped.
  py::object instance = interop::steal(type->tp_new(type, no_args, nullptr));
  interop::call_method(IOP_ID("validate_python"), {keep, data, instance},
                       IOP_KWNAMES("self_instance"));
  return instance;
}

// cls(name=value, ...) for the record `which`, the names given as a keyword tuple.
template <size_t N>
py::object build(py::handle cls, Record which, PyObject* kwnames,
                 const std::array<py::handle, N>& values) {
  // `kwnames` must hold N names in the order of `values`. Both roads pair them by position.
  if (genuine_record(cls, which)) {
    py::object data = interop::new_dict();
    for (size_t i = 0; i < N; ++i) {
      interop::dict_set(data, PyTuple_GET_ITEM(kwnames, static_cast<Py_ssize_t>(i)), values[i]);
    }
    if (py::object record = validate_record(cls, data))
      return record;
  }
  // Slot 0 is spare, and the values start at slot 1. With N = 2 the array is {null, role,
  // content}.
  PyObject* args[N + 1];
  args[0] = nullptr;
  for (size_t i = 0; i < N; ++i)
    args[i + 1] = values[i].ptr();
  // The flag tells the callee that it may overwrite the slot before the first argument for the
  // length of the call, which is what the spare slot is for. The positional count beside the flag
  // is zero, so all N values are keyword arguments.
  return interop::steal(
      PyObject_Vectorcall(cls.ptr(), args + 1, PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// cls(**mapping) for the record `which`.
py::object build_from_mapping(py::handle cls, Record which, py::handle mapping) {
  // A dict subclass or another mapping may have its own idea of keys and items, so only an exact
  // dict takes the direct road.
  if (PyDict_CheckExact(mapping.ptr()) && genuine_record(cls, which)) {
    bool text_keys = true;
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    // Python refuses `**mapping` when a key is not a string, so one such key sends the mapping to
    // the ordinary call. The loop stops at the first one.
    while (text_keys && PyDict_Next(mapping.ptr(), &pos, &key, &value)) {
      text_keys = PyUnicode_Check(key);
    }
    if (text_keys) {
      // Copied because the record may keep the dictionary it is given, and the caller's mapping
      // must not become shared with it.
      py::object data = interop::steal(PyDict_Copy(mapping.ptr()));
      if (py::object record = validate_record(cls, data))
        return record;
    }
  }
  return build_record(cls, mapping);
}

// mapping.get(key) when present, else a new empty list.
py::object get_or_new_list(py::handle mapping, PyObject* key) {
  // For an exact dict the empty list is made only when the key is absent. A key that is present
  // with the value None gives None, not a list.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
    if (found != nullptr)
      return interop::borrow(found);
    if (PyErr_Occurred())
      interop::throw_error();
    return interop::new_list();
  }
  return interop::get(mapping, key, interop::new_list());
}

// ---- the request payload -------------------------------------------------------

[[gnu::cold]] [[noreturn]] void invalid_message(const Call& call, py::handle message) {
  // The type's own text goes into the message, so an int gives "Invalid message type: <class
  // 'int'>".
  py::object type_text = interop::str(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr())));
  py::object text =
      interop::steal(PyUnicode_FromFormat("Invalid message type: %U", type_text.ptr()));
  py::object error = interop::call(call.global(IOP_ID("InvalidRequestError")), {text});
  // The exception's type is taken from the instance that was built, so it fits whatever class
  // InvalidRequestError is bound to in the module's namespace at that moment.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  interop::throw_error();
}

// The isinstance test is the slower second chance: it also accepts an object whose __class__
// claims to be a dict.
bool is_dict(py::handle obj) {
  return PyDict_Check(obj.ptr()) ||
         interop::check(PyObject_IsInstance(obj.ptr(), reinterpret_cast<PyObject*>(&PyDict_Type)));
}

py::object normalise_messages(const Call& call, py::handle messages) {
  // Accepts any iterable and walks it once, so a generator is used up. The result is a new list in
  // the same order. Records are replaced by their model_dump(), while dictionaries go in as the
  // same objects, not as copies. The first item of another kind raises before anything is sent.
  py::object chat_message = call.global(IOP_ID("ChatMessage"));
  py::object normalised = interop::new_list();
  py::object iterator = interop::steal(PyObject_GetIter(messages.ptr()));
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    py::object message = interop::steal(item);
    if (interop::check(PyObject_IsInstance(message.ptr(), chat_message.ptr()))) {
      interop::list_append(normalised, interop::call_method(IOP_ID("model_dump"), {message}));
    } else if (is_dict(message)) {
      interop::list_append(normalised, message);
    } else {
      invalid_message(call, message);
    }
  }
  // PyIter_Next returns null both at the end and on failure. Without this test a failing iterator
  // would pass for a shorter conversation.
  if (PyErr_Occurred())
    interop::throw_error();
  return normalised;
}

// Compares with Python's own !=, so the integer 0 equals 0.0 and does not differ. None does
// differ, so a penalty given as None is put into the payload.
bool differs_from(py::handle value, double reference) {
  py::object number = interop::steal(PyFloat_FromDouble(reference));
  return interop::check(PyObject_RichCompareBool(value.ptr(), number.ptr(), Py_NE)) == 1;
}

// Positions in the parameter list of kCreate. The two must be changed together, or create() reads
// the wrong arguments. kExtra is the dictionary of the remaining keyword arguments.
enum CreateArg {
  kSelf,
  kModel,
  kMessages,
  kTemperature,
  kMaxTokens,
  kStream,
  kN,
  kStop,
  kPresencePenalty,
  kFrequencyPenalty,
  kTopP,
  kRerankTier,
  kRerankK,
  kTenantId,
  kExtra,
};

py::object create(const Call& call) {
  py::object messages = normalise_messages(call, call[kMessages]);
  py::object payload = interop::new_dict();
  interop::dict_set(payload, IOP_ID("model"), call[kModel]);
  interop::dict_set(payload, IOP_ID("messages"), messages);
  interop::dict_set(payload, IOP_ID("temperature"), call[kTemperature]);
  interop::dict_set(payload, IOP_ID("stream"), call[kStream]);
  // The five keys up to here are sent whatever their values. The optional ones below are left out
  // by three different tests: None, equality with the default, or a false value.
  interop::dict_set(payload, IOP_ID("n"), call[kN]);
  // Only None leaves the key out, so max_tokens=0 is sent as 0.
  if (!interop::is_none(call[kMaxTokens])) {
    interop::dict_set(payload, IOP_ID("max_tokens"), call[kMaxTokens]);
  }
  if (!interop::is_none(call[kStop]))
    interop::dict_set(payload, IOP_ID("stop"), call[kStop]);
  if (differs_from(call[kPresencePenalty], 0.0)) {
    interop::dict_set(payload, IOP_ID("presence_penalty"), call[kPresencePenalty]);
  }
  if (differs_from(call[kFrequencyPenalty], 0.0)) {
    interop::dict_set(payload, IOP_ID("frequency_penalty"), call[kFrequencyPenalty]);
  }
  if (differs_from(call[kTopP], 1.0))
    interop::dict_set(payload, IOP_ID("top_p"), call[kTopP]);
  // Tested for truth, not against None: an empty tier or tenant and a rerank_k of 0 are left out
  // just as None is.
  if (interop::truthy(call[kRerankTier])) {
    interop::dict_set(payload, IOP_ID("rerank_tier"), call[kRerankTier]);
  }
  if (interop::truthy(call[kRerankK])) {
    interop::dict_set(payload, IOP_ID("rerank_k"), call[kRerankK]);
  }
  if (interop::truthy(call[kTenantId])) {
    interop::dict_set(payload, IOP_ID("tenant_id"), call[kTenantId]);
  }
  PyObject* key;
  PyObject* value;
  Py_ssize_t pos = 0;
  // Extra arguments are sent as given, even when None or 0. The keys set above are all parameter
  // names of create(), so a keyword with one of those names binds to its parameter and does not
  // arrive here.
  while (PyDict_Next(call[kExtra].ptr(), &pos, &key, &value)) {
    interop::dict_set(payload, key, value);
  }
  // Looked up by name on self, so a subclass that overrides either method is honoured. The
  // streaming method returns its iterator without having sent the request.
  PyObject* next =
      interop::truthy(call[kStream]) ? IOP_ID("_stream_completion") : IOP_ID("_create_completion");
  return interop::call_method(next, {call[kSelf], payload});
}

// ---- the whole answer ------------------------------------------------------------

py::object build_choices(const Call& call, py::handle answer) {
  py::object chat_message = call.global(IOP_ID("ChatMessage"));
  py::object choice_type = call.global(IOP_ID("ChatCompletionChoice"));
  static PyObject* const assistant = interop::intern("assistant");
  static PyObject* const empty = interop::intern("");
  py::object choices = interop::new_list();
  py::object listed = get_or_new_list(answer, IOP_ID("choices"));
  py::object iterator = interop::steal(PyObject_GetIter(listed.ptr()));
  // Stands in as the index of a choice that carries none. It counts every choice, so the second
  // one without an index gets 1.
  Py_ssize_t position = 0;
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    py::object choice = interop::steal(item);
    py::object index =
        interop::get(choice, IOP_ID("index"), interop::steal(PyLong_FromSsize_t(position)));
    // A choice without a "message" is read as if it had an empty one, which gives the role
    // "assistant" and the content "".
    py::object role = interop::get(interop::get(choice, IOP_ID("message"), interop::new_dict()),
                                   IOP_ID("role"), assistant);
    py::object content = interop::get(interop::get(choice, IOP_ID("message"), interop::new_dict()),
                                      IOP_ID("content"), empty);
    py::object message =
        build<2>(chat_message, kMessageRecord, IOP_KWNAMES("role", "content"), {role, content});
    py::object finish_reason = interop::get(choice, IOP_ID("finish_reason"), py::none());
    interop::list_append(choices, build<3>(choice_type, kChoiceRecord,
                                           IOP_KWNAMES("index", "message", "finish_reason"),
                                           {index, message, finish_reason}));
    ++position;
  }
  if (PyErr_Occurred())
    interop::throw_error();
  return choices;
}

py::object create_completion(const Call& call) {
  py::handle payload = call[1];
  py::object client = interop::getattr(call[0], IOP_ID("_client"));
  // The client's _request() does the retries and raises for an error status, so the code below
  // deals only with an accepted answer.
  py::object answer =
      interop::call_method(IOP_ID("_request"), {client, post(), completions_path(), payload},
                           IOP_KWNAMES("method", "path", "json"));
  py::object id = interop::get(answer, IOP_ID("id"), py::str(""));
  py::object object = interop::get(answer, IOP_ID("object"), py::str("chat.completion"));
  py::object created = interop::get(answer, IOP_ID("created"), py::int_(0));
  // Evaluated even when the answer names its model, so a payload without "model" raises KeyError
  // either way.
  py::object payload_model = interop::steal(PyObject_GetItem(payload.ptr(), IOP_ID("model")));
  py::object model = interop::get(answer, IOP_ID("model"), payload_model);
  py::object choices = build_choices(call, answer);
  py::object usage_data = interop::get(answer, IOP_ID("usage"), py::none());
  // Missing, null and empty usage all become None. Anything else must fit the ChatCompletionUsage
  // record.
  py::object usage =
      interop::truthy(usage_data)
          ? build_from_mapping(call.global(IOP_ID("ChatCompletionUsage")), kUsageRecord, usage_data)
          : py::none();
  py::object rerank_tier = interop::get(answer, IOP_ID("rerank_tier"), py::none());
  py::object quantum = interop::get(answer, IOP_ID("quantum_enhanced"), py::bool_(false));
  return build<8>(call.global(IOP_ID("ChatCompletion")), kCompletionRecord,
                  IOP_KWNAMES("id", "object", "created", "model", "choices", "usage", "rerank_tier",
                              "quantum_enhanced"),
                  {id, object, created, model, choices, usage, rerank_tier, quantum});
}

// ---- the streamed answer ---------------------------------------------------------

// Reads the event stream one line at a time, on the consumer's requests.
class ChunkStream final : public interop::Producer {
public:
  // Only keeps references, and nothing is sent. The payload is shared, not copied, so a change
  // made to it before the first element is asked for still reaches the request.
  ChunkStream(py::handle completions, py::handle payload, py::handle globals)
      : completions_(interop::borrow(completions.ptr())), payload_(interop::borrow(payload.ptr())),
        globals_(interop::borrow(globals.ptr())) {}

  // Each call reads as many lines as it takes to find one chunk, then returns it. An empty object
  // from the lambda means the stream has ended. Errors leave the lambda as C++ exceptions, and
  // guarded_optional() stands between them and this noexcept method.
  PyObject* next() noexcept override {
    return interop::guarded_optional([&]() -> py::object {
      // open() sets lines_ last, so an empty lines_ means that the stream is not open yet.
      if (!lines_)
        open();
      while (PyObject* raw = PyIter_Next(lines_.ptr())) {
        py::object line = interop::steal(raw);
        py::object chunk;
        switch (handle_line(line, chunk)) {
        case Line::kSkip:
          continue;
        case Line::kDone:
          // Ends the sequence without reading the lines that may follow the marker.
          return py::object();
        case Line::kChunk:
          return chunk;
        }
      }
      // The lines can also run out without a marker, and that ends the sequence normally. Only a
      // pending error is raised.
      if (PyErr_Occurred())
        interop::throw_error();
      return py::object();
    });
  }

  // Shows the cycle collector each Python object held here. A new py::object member needs its own
  // line, or a cycle through it cannot be found. Py_VISIT skips null, so response_ and lines_ may
  // still be empty.
  int traverse(visitproc visit, void* arg) override {
    Py_VISIT(completions_.ptr());
    Py_VISIT(payload_.ptr());
    Py_VISIT(globals_.ptr());
    Py_VISIT(response_.ptr());
    Py_VISIT(lines_.ptr());
    return 0;
  }

private:
  enum class Line { kSkip, kDone, kChunk };

  // Sends the request with a single attempt, since _request_stream() does not loop. An error
  // status raises there, before any line is read.
  void open() {
    py::object client = interop::getattr(completions_, IOP_ID("_client"));
    response_ = interop::call_method(IOP_ID("_request_stream"),
                                     {client, post(), completions_path(), payload_},
                                     IOP_KWNAMES("method", "path", "json"));
    py::object lines = interop::call_method(IOP_ID("iter_lines"), {response_});
    lines_ = interop::steal(PyObject_GetIter(lines.ptr()));
  }

  // Looks the name up at each use, so a binding changed in the module while the stream runs takes
  // effect with the next event.
  py::object global(PyObject* name) const { return interop::lookup_global(globals_, name); }

  // The data of an event line, or nothing for a line that carries none.
  static py::object event_data(py::handle line) {
    // The prefix includes one space and is matched exactly. "data: {}" gives "{}", while
    // "data:{}", "event: x" and comment lines that start with a colon carry nothing here.
    static PyObject* const prefix = interop::intern("data: ");
    if (PyUnicode_Check(line.ptr())) {
      // The direction -1 asks for a match at the start. The result can also be -1 for an error, so
      // anything other than 1 needs the error test.
      if (PyUnicode_Tailmatch(line.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1) != 1) {
        if (PyErr_Occurred())
          interop::throw_error();
        return py::object();
      }
      // 6 is the length of "data: ". The slice below uses the same number, so a change of prefix
      // must alter both.
      return interop::steal(PyUnicode_Substring(line.ptr(), 6, PyUnicode_GET_LENGTH(line.ptr())));
    }
    // A line that is neither bytes nor str is handled through its own startswith() and slicing,
    // which leaves errors to that object.
    if (!interop::truthy(interop::call_method(IOP_ID("startswith"), {line, prefix}))) {
      return py::object();
    }
    static PyObject* const rest =
        interop::check(PySlice_New(interop::steal(PyLong_FromLong(6)).ptr(), nullptr, nullptr));
    return interop::steal(PyObject_GetItem(line.ptr(), rest));
  }

  // Blanks around the marker are ignored, so "[DONE] " ends the stream too. The stripped copy
  // serves only this test.
  static bool is_done_marker(py::handle data) {
    static PyObject* const marker = interop::intern("[DONE]");
    py::object stripped = interop::call_method(IOP_ID("strip"), {data});
    return interop::check(PyObject_RichCompareBool(stripped.ptr(), marker, Py_EQ)) == 1;
  }

  // Takes the line by value because bytes are replaced by their decoded text. `chunk` is set only
  // when the result is kChunk.
  Line handle_line(py::object line, py::object& chunk) {
    if (PyBytes_Check(line.ptr())) {
      // Empty lines separate the events of a stream and carry no data themselves.
      if (PyBytes_GET_SIZE(line.ptr()) == 0)
        return Line::kSkip;
      // Strict decoding runs outside the try block below, so invalid UTF-8 ends the stream with an
      // error and is not skipped.
      line = interop::steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(line.ptr()),
                                                 PyBytes_GET_SIZE(line.ptr()), "strict"));
    } else if (!interop::truthy(line)) {
      return Line::kSkip;
    }
    py::object data = event_data(line);
    if (!data)
      return Line::kSkip;
    if (is_done_marker(data))
      return Line::kDone;
    try {
      chunk = build_chunk(data);
    } catch (py::error_already_set& error) {
      // Only an event that is not valid JSON is skipped. A well-formed event that the chunk record
      // refuses raises a different error, which goes on to the consumer.
      py::object json = global(IOP_ID("json"));
      if (!error.matches(interop::getattr(json, IOP_ID("JSONDecodeError"))))
        throw;
      return Line::kSkip;
    }
    return Line::kChunk;
  }

  py::object build_chunk(py::handle data) {
    py::object event = loads(global(IOP_ID("json")), data);
    static PyObject* const kind = interop::intern("chat.completion.chunk");
    static PyObject* const empty = interop::intern("");
    // Built once and kept, as this method runs for every event.
    static PyObject* const zero = interop::check(PyLong_FromLong(0));
    py::object id = interop::get(event, IOP_ID("id"), empty);
    py::object object = interop::get(event, IOP_ID("object"), kind);
    py::object created = interop::get(event, IOP_ID("created"), zero);
    py::object model = interop::get(event, IOP_ID("model"), empty);
    // The choices are handed over as decoded. Unlike build_choices(), nothing is filled in here,
    // so the chunk record's own validation has to accept them.
    py::object choices = get_or_new_list(event, IOP_ID("choices"));
    return build<5>(global(IOP_ID("ChatCompletionChunk")), kChunkRecord,
                    IOP_KWNAMES("id", "object", "created", "model", "choices"),
                    {id, object, created, model, choices});
  }

  py::object completions_;
  py::object payload_;
  py::object globals_;
  // These two stay empty until open(). The response is held as well as the iterator, so it lives
  // as long as the stream does.
  py::object response_;
  py::object lines_;
};

py::object stream_completion(const Call& call) {
  auto stream = std::make_unique<ChunkStream>(call[0], call[1], call.globals());
  // Taken from the method, so that the iterator carries the method's name, as a generator would.
  py::object name = interop::getattr(call.function(), IOP_ID("__name__"));
  py::object qualname = interop::getattr(call.function(), IOP_ID("__qualname__"));
  return interop::make_lazy_iterator(std::move(stream), name, qualname);
}

// ---- declarations --------------------------------------------------------------------

py::object chat_init(const Call& call) {
  py::object completions = interop::call(call.global(IOP_ID("ChatCompletions")), {call[1]});
  interop::setattr(call[0], IOP_ID("completions"), completions);
  return py::none();
}

// create() compares the two penalties with 0.0 and top_p with 1.0. A new default here must be
// changed there as well, or a plain call would start to send the key and an explicit old default
// would be dropped.
const interop::FunctionSpec kCreate = {
    "create",
    {{"self"},
     {"model", "str"},
     {"messages", "List[Union[Dict[str, str], ChatMessage]]"},
     {"temperature", "float", "0.7"},
     {"max_tokens", "Optional[int]", "None"},
     {"stream", "bool", "False"},
     {"n", "int", "1"},
     {"stop", "Optional[Union[str, List[str]]]", "None"},
     {"presence_penalty", "float", "0.0"},
     {"frequency_penalty", "float", "0.0"},
     {"top_p", "float", "1.0"},
     {"rerank_tier", "Optional[str]", "None"},
     {"rerank_k", "Optional[int]", "None"},
     {"tenant_id", "Optional[str]", "None"},
     interop::var_keyword("kwargs")},
    "Union[ChatCompletion, Generator[ChatCompletionChunk, None, None]]",
    "Create a chat completion.\n\n"
    "Args:\n"
    "    model: Identifier of the model that answers.\n"
    "    messages: The conversation so far, oldest first: ChatMessage records or\n"
    "        dictionaries with \"role\" and \"content\".\n"
    "    temperature: Sampling temperature (0 to 2).\n"
    "    max_tokens: Upper bound of tokens to generate.\n"
    "    stream: Answer as a lazy sequence of chunks instead of one completion.\n"
    "    n: Number of completions to generate.\n"
    "    stop: Stop sequence or sequences.\n"
    "    presence_penalty: Presence penalty (-2 to 2).\n"
    "    frequency_penalty: Frequency penalty (-2 to 2).\n"
    "    top_p: Nucleus sampling threshold (0 to 1).\n"
    "    rerank_tier: Reranking tier for the service to use (for example \"fast\",\n"
    "        \"balanced\" or \"quality\").\n"
    "    rerank_k: Number of candidates to rerank.\n"
    "    tenant_id: Tenant on whose behalf the completion is made.\n"
    "    **kwargs: Further payload keys, sent with their values.\n\n"
    "Returns:\n"
    "    A ChatCompletion, or with stream set a generator of ChatCompletionChunk whose\n"
    "    request starts when its first element is asked for.\n\n"
    "Raises:\n"
    "    InvalidRequestError: A message is neither a ChatMessage nor a dictionary.",
    create};

// create() finds this method and the streaming one by name, so these names must match the ones it
// uses.
const interop::FunctionSpec kCreateCompletion = {
    "_create_completion",
    {{"self"}, {"payload", "Dict[str, Any]"}},
    "ChatCompletion",
    "Post the payload and build the ChatCompletion from the whole answer.",
    create_completion};

const interop::FunctionSpec kStreamCompletion = {
    "_stream_completion",
    {{"self"}, {"payload", "Dict[str, Any]"}},
    "Generator[ChatCompletionChunk, None, None]",
    "Return a lazy sequence of ChatCompletionChunk read from the event stream.\n\n"
    "Nothing is sent until the first element is asked for.",
    stream_completion};

const interop::FunctionSpec kChatInit = {"__init__",
                                         {{"self"}, {"client", "'TrelvaneClient'"}},
                                         nullptr,
                                         "Build the completions namespace for the client.",
                                         chat_init};

} // namespace

void exec_chat(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing",
                             {"Any", "Dict", "Generator", "List", "Optional", "Union"});
  interop::Loader::import_module(globals, "json");
  loader.from_package(globals, "trelvane_sdk.models",
                      {"ChatMessage", "ChatCompletion", "ChatCompletionChoice",
                       "ChatCompletionUsage", "ChatCompletionChunk"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"InvalidRequestError"});

  build_manager(globals, "ChatCompletions", "Chat completions: client.chat.completions.",
                {interop::method(kCreate), interop::method(kCreateCompletion),
                 interop::method(kStreamCompletion)});
  interop::build_class({"Chat", "The chat namespace: client.chat.", {interop::method(kChatInit)}},
                       globals, reinterpret_cast<PyObject*>(&PyType_Type), py::tuple());
  // Comes last because it reads `json` and the record classes from the namespace that the steps
  // above have filled.
  capture_genuine(globals);
}

} // namespace trelvane
