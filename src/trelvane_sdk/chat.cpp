// trelvane_sdk.chat: chat completions, answered whole or streamed.
#include <array>
#include <memory>

#include "interop/direct_road.h"
#include "interop/lazy_iterator.h"
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

PyObject* completions_path() {
  return IOP_ID("/v1/chat/completions");
}

PyObject* post() {
  return IOP_ID("POST");
}

// The chat records, whose construction may take the direct road; constant-
// initialised (no guard, nothing built before the module captures them) and
// never destroyed.
interop::RecordRoad chat_records;

interop::RecordRoad& records() {
  return chat_records;
}

template <size_t N>
py::object build(py::handle cls, PyObject* kwnames, const std::array<py::handle, N>& values) {
  return records().build(cls, kwnames, values.data());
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
  py::object type_text = interop::str(reinterpret_cast<PyObject*>(Py_TYPE(message.ptr())));
  py::object text =
      interop::steal(PyUnicode_FromFormat("Invalid message type: %U", type_text.ptr()));
  py::object error = interop::call(call.global(IOP_ID("InvalidRequestError")), {text});
  interop::raise_exception(error);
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
  interop::dict_set(payload, IOP_ID("n"), call[kN]);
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
  if (interop::truthy(call[kRerankTier])) {
    interop::dict_set(payload, IOP_ID("rerank_tier"), call[kRerankTier]);
  }
  if (interop::truthy(call[kRerankK])) {
    interop::dict_set(payload, IOP_ID("rerank_k"), call[kRerankK]);
  }
  if (interop::truthy(call[kTenantId])) {
    interop::dict_set(payload, IOP_ID("tenant_id"), call[kTenantId]);
  }
  // Further keywords in their order; the merge holds each key and value while
  // it hashes and compares the key (the caller's code, for a str subclass).
  interop::check(PyDict_Update(payload.ptr(), call[kExtra].ptr()));
  PyObject* next =
      interop::truthy(call[kStream]) ? IOP_ID("_stream_completion") : IOP_ID("_create_completion");
  return interop::call_method(next, {call[kSelf], payload});
}

// ---- the whole answer ------------------------------------------------------------

py::object build_choices(const Call& call, py::handle answer) {
  py::object chat_message = call.global(IOP_ID("ChatMessage"));
  py::object choice_type = call.global(IOP_ID("ChatCompletionChoice"));
  PyObject* const assistant = IOP_ID("assistant");
  PyObject* const empty = IOP_ID("");
  py::object choices = interop::new_list();
  py::object listed = get_or_new_list(answer, IOP_ID("choices"));
  py::object iterator = interop::steal(PyObject_GetIter(listed.ptr()));
  Py_ssize_t position = 0;
  while (PyObject* item = PyIter_Next(iterator.ptr())) {
    py::object choice = interop::steal(item);
    py::object index =
        interop::get(choice, IOP_ID("index"), interop::steal(PyLong_FromSsize_t(position)));
    py::object role = interop::get(interop::get(choice, IOP_ID("message"), interop::new_dict()),
                                   IOP_ID("role"), assistant);
    py::object content = interop::get(interop::get(choice, IOP_ID("message"), interop::new_dict()),
                                      IOP_ID("content"), empty);
    py::object message = build<2>(chat_message, IOP_KWNAMES("role", "content"), {role, content});
    py::object finish_reason = interop::get(choice, IOP_ID("finish_reason"), py::none());
    interop::list_append(choices,
                         build<3>(choice_type, IOP_KWNAMES("index", "message", "finish_reason"),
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
  py::object answer =
      interop::call_method(IOP_ID("_request"), {client, post(), completions_path(), payload},
                           IOP_KWNAMES("method", "path", "json"));
  py::object id = interop::get(answer, IOP_ID("id"), py::str(""));
  py::object object = interop::get(answer, IOP_ID("object"), py::str("chat.completion"));
  py::object created = interop::get(answer, IOP_ID("created"), py::int_(0));
  py::object payload_model = interop::steal(PyObject_GetItem(payload.ptr(), IOP_ID("model")));
  py::object model = interop::get(answer, IOP_ID("model"), payload_model);
  py::object choices = build_choices(call, answer);
  py::object usage_data = interop::get(answer, IOP_ID("usage"), py::none());
  py::object usage =
      interop::truthy(usage_data)
          ? records().build_from_mapping(call.global(IOP_ID("ChatCompletionUsage")), usage_data)
          : py::none();
  py::object rerank_tier = interop::get(answer, IOP_ID("rerank_tier"), py::none());
  py::object quantum = interop::get(answer, IOP_ID("quantum_enhanced"), py::bool_(false));
  return build<8>(call.global(IOP_ID("ChatCompletion")),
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
    PyObject* const prefix = IOP_ID("data: ");
    if (PyUnicode_Check(line.ptr())) {
      if (PyUnicode_Tailmatch(line.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1) != 1) {
        if (PyErr_Occurred())
          interop::throw_error();
        return py::object();
      }
      return interop::steal(PyUnicode_Substring(line.ptr(), 6, PyUnicode_GET_LENGTH(line.ptr())));
    }
    if (!interop::truthy(interop::call_method(IOP_ID("startswith"), {line, prefix}))) {
      return py::object();
    }
    PyObject* const rest = IOP_ONCE(
        interop::check(PySlice_New(interop::steal(PyLong_FromLong(6)).ptr(), nullptr, nullptr)));
    return interop::steal(PyObject_GetItem(line.ptr(), rest));
  }

  static bool is_done_marker(py::handle data) {
    PyObject* const marker = IOP_ID("[DONE]");
    py::object stripped = interop::call_method(IOP_ID("strip"), {data});
    return interop::check(PyObject_RichCompareBool(stripped.ptr(), marker, Py_EQ)) == 1;
  }

  Line handle_line(py::object line, py::object& chunk) {
    if (PyBytes_Check(line.ptr())) {
      if (PyBytes_GET_SIZE(line.ptr()) == 0)
        return Line::kSkip;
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
      // An interrupt is no decoding error; it goes on before any lookup can fail.
      if (!error.matches(PyExc_Exception))
        throw;
      bool not_json = interop::while_handling(error, [&] {
        return interop::except_matches(
            error, interop::getattr(global(IOP_ID("json")), IOP_ID("JSONDecodeError")));
      });
      if (!not_json)
        throw;
      return Line::kSkip;
    }
    return Line::kChunk;
  }

  py::object build_chunk(py::handle data) {
    py::object event = interop::json_loads(global(IOP_ID("json")), data);
    PyObject* const kind = IOP_ID("chat.completion.chunk");
    PyObject* const empty = IOP_ID("");
    PyObject* const zero = IOP_ONCE(interop::check(PyLong_FromLong(0)));
    py::object id = interop::get(event, IOP_ID("id"), empty);
    py::object object = interop::get(event, IOP_ID("object"), kind);
    py::object created = interop::get(event, IOP_ID("created"), zero);
    py::object model = interop::get(event, IOP_ID("model"), empty);
    py::object choices = get_or_new_list(event, IOP_ID("choices"));
    return build<5>(global(IOP_ID("ChatCompletionChunk")),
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

const interop::FunctionSpec kChatInit = {
    "__init__",     {{"self"}, {"client", "'TrelvaneClient'"}},
    nullptr,        "Build the completions namespace for the client.",
    chat_init,      nullptr,
    {"completions"}};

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
  // The objects that chat answers are built with, as this module found them.
  interop::capture_json(interop::lookup_global(globals, IOP_ID("json")));
  std::vector<py::object> classes;
  for (const char* name : {"ChatMessage", "ChatCompletionChoice", "ChatCompletionUsage",
                           "ChatCompletion", "ChatCompletionChunk"}) {
    classes.push_back(interop::lookup_global(globals, interop::intern(name)));
  }
  records().capture(classes);
}

} // namespace trelvane
