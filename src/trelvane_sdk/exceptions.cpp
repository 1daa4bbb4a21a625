// trelvane_sdk.exceptions: the error family rooted at TrelvaneError.
#include <vector>

#include "interop/class_builder.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;
using interop::Param;

// Tells which extra argument a subclass constructor takes and keeps as an attribute. kRetryAfter
// puts an optional parameter after `message`, which moves the keyword mapping one place on; kJobId
// takes `job_id` in place of `message`, and the message is then made from it.
enum class Own { kNone, kRetryAfter, kJobId };

// One row drives both the signature built by subclass_init_spec and the run of subclass_init, so
// the two must read it alike. The row is reached later through a plain pointer and therefore has
// to live as long as the class does.
struct ErrorClass {
  const char* name;
  const char* parent;
  const char* doc;
  // Being an expression, a text default carries its own inner quotes, as in "'Server error'".
  const char* default_message; // an expression; nullptr: the constructor takes `job_id` instead
  // With 0 no `http_status` keyword is added, so one given by the caller travels on to the parent
  // among the other keywords.
  long status;                 // 0: the class fixes no status
  bool status_replaceable;     // the caller's `http_status` takes the place of `status`
  const char* code;
  // Needed below TrainingError, whose constructor already passes an `error_code` keyword of its
  // own.
  bool code_after_parent; // the parent fixes a code: ours replaces it afterwards
  Own own;
};

// Every subclass of TrelvaneError, in the order of the class tree.
const ErrorClass kSubclasses[] = {
    {"AuthenticationError", "TrelvaneError",
     "Raised when authentication fails (HTTP 401): the API key is missing, invalid or expired.",
     "'Authentication failed'", 401, false, "AUTH_ERROR", false, Own::kNone},
    {"RateLimitError", "TrelvaneError",
     "Raised when the rate limit is exceeded (HTTP 429).\n\n"
     "`retry_after` holds the number of seconds to wait before retrying, or None when the\n"
     "service did not say.",
     "'Rate limit exceeded'", 429, false, "RATE_LIMIT", false, Own::kRetryAfter},
    {"InvalidRequestError", "TrelvaneError",
     "Raised when the service refuses a request as invalid (HTTP 400), or when the SDK\n"
     "refuses an argument before anything is sent.",
     "'Invalid request'", 400, false, "INVALID_REQUEST", false, Own::kNone},
    {"NotFoundError", "TrelvaneError",
     "Raised when a requested resource does not exist (HTTP 404).", "'Resource not found'", 404,
     false, "NOT_FOUND", false, Own::kNone},
    {"ServerError", "TrelvaneError",
     "Raised when the service answers with a server error (HTTP 500 or above).", "'Server error'",
     500, true, "SERVER_ERROR", false, Own::kNone},
    {"TrainingError", "TrelvaneError",
     "Raised when a training operation fails, or when the SDK refuses a training argument.",
     "'Training error'", 0, false, "TRAINING_ERROR", false, Own::kNone},
    {"TrainingJobNotFoundError", "TrainingError", "Raised when a training job does not exist.",
     nullptr, 0, false, "JOB_NOT_FOUND", true, Own::kJobId},
    {"TrainingDataError", "TrainingError", "Raised when training data is invalid.",
     "'Invalid training data'", 0, false, "INVALID_TRAINING_DATA", true, Own::kNone},
    {"ConnectionError", "TrelvaneError",
     "Raised when the service cannot be reached (the connection failed).",
     "'Failed to connect to Trelvane API'", 0, false, "CONNECTION_ERROR", false, Own::kNone},
    {"TimeoutError", "TrelvaneError", "Raised when a request to the service times out.",
     "'Request timed out'", 0, false, "TIMEOUT", false, Own::kNone},
};

// ---- TrelvaneError ---------------------------------------------------------

py::object base_init(const Call& call) {
  // The indexes follow the parameter order in kBaseInit: 1 message, 2 http_status, 3 error_code, 4
  // details.
  py::handle self = call[0], message = call[1], details = call[4];
  // Exception receives the message alone, so `args` holds just that; status, code and details
  // exist only as attributes.
  interop::call_method(IOP_ID("__init__"), {call.super(self), message});
  interop::setattr(self, IOP_ID("message"), message);
  interop::setattr(self, IOP_ID("http_status"), call[2]);
  interop::setattr(self, IOP_ID("error_code"), call[3]);
  // A mapping with entries is kept as the same object, so later changes by the caller show here.
  // None and an empty mapping both give a new dict, so no two errors share one.
  interop::setattr(self, IOP_ID("details"),
                   interop::truthy(details) ? py::object(interop::borrow(details.ptr()))
                                            : interop::new_dict());
  return py::none();
}

// The text form of an error never fails for an ordinary error raised by the
// values it shows (interop::forgive); anything else goes on.
using interop::forgive;

// An attribute of the error, or None when it cannot be read.
py::object attribute_or_none(py::handle self, PyObject* name) {
  // A failed lookup leaves a pending host error, which forgive() has to deal with before None can
  // be returned.
  PyObject* value = PyObject_GetAttr(self.ptr(), name);
  if (value == nullptr) {
    forgive();
    return py::none();
  }
  return interop::steal(value);
}

// The text of `value` through `convert`, falling back to the representation
// and then to a placeholder, so that the text form of an error never fails.
py::object safe_text(py::handle value, PyObject* (*convert)(PyObject*)) {
  // Each attempt gives a new reference or null with an error pending. That error goes through
  // forgive() before the next attempt, because host code must not be called while one is pending.
  PyObject* text = convert(value.ptr());
  if (text != nullptr)
    return interop::steal(text);
  forgive();
  text = PyObject_Repr(value.ptr());
  if (text != nullptr)
    return interop::steal(text);
  forgive();
  // The type name is read straight from the type structure, so no method of the value runs in this
  // last step.
  return interop::steal(
      PyUnicode_FromFormat("<unprintable %s object>", Py_TYPE(value.ptr())->tp_name));
}

// A message that is a text (a subclass too) enters unchanged, as the host's
// str.join takes it; anything else enters as its text form.
PyObject* message_text(PyObject* value) {
  // The new reference matches what PyObject_Str returns: safe_text takes ownership of the result
  // in both cases.
  if (PyUnicode_Check(value))
    return Py_NewRef(value);
  return PyObject_Str(value);
}

// Code and status: the host's formatting with an empty format specification.
PyObject* format_empty(PyObject* value) {
  return PyObject_Format(value, nullptr);
}

// A piece is shown when its value is true; a failing truth test hides it.
bool shown(py::handle value) {
  // The test gives 1, 0 or -1 for failure, and only 1 counts as shown. A status of 0 or an empty
  // code is therefore left out of the text.
  int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0)
    forgive();
  return truth > 0;
}

// Collects the pieces in a list and joins them with blanks: a RateLimitError with its defaults
// reads "Rate limit exceeded [RATE_LIMIT] (HTTP 429)". The message goes in without a truth test,
// so a missing one appears as "None".
py::object base_str(const Call& call) {
  py::handle self = call[0];
  py::object pieces = interop::new_list();
  interop::list_append(pieces, safe_text(attribute_or_none(self, IOP_ID("message")), message_text));
  py::object code = attribute_or_none(self, IOP_ID("error_code"));
  if (shown(code)) {
    interop::list_append(
        pieces, interop::steal(PyUnicode_FromFormat("[%U]", safe_text(code, format_empty).ptr())));
  }
  py::object status = attribute_or_none(self, IOP_ID("http_status"));
  if (shown(status)) {
    interop::list_append(pieces, interop::steal(PyUnicode_FromFormat(
                                     "(HTTP %U)", safe_text(status, format_empty).ptr())));
  }
  PyObject* const blank = IOP_ID(" ");
  return interop::steal(PyUnicode_Join(blank, pieces.ptr()));
}

// ---- the subclasses ----------------------------------------------------------

py::object subclass_init(const Call& call) {
  // The same function serves every subclass; the row attached by subclass_init_spec tells it which
  // one it is building.
  const auto& row = *static_cast<const ErrorClass*>(call.data());
  py::handle self = call[0];
  // The positions are (self, message, kwargs) or (self, message, retry_after, kwargs), and must
  // agree with the order in subclass_init_spec.
  py::handle kwargs = call[row.own == Own::kRetryAfter ? 3 : 2];
  py::object message;
  if (row.own == Own::kJobId) {
    // A job_id of "job-7" gives "Training job 'job-7' not found". Only the message uses the
    // formatted text; the attribute set at the end keeps the argument itself.
    message = interop::steal(
        PyUnicode_FromFormat("Training job '%U' not found", interop::format(call[1]).ptr()));
  } else {
    message = interop::borrow(call[1].ptr());
  }

  std::vector<interop::Keyword> keywords;
  py::object status;
  if (row.status != 0) {
    status = interop::steal(PyLong_FromLong(row.status));
    if (row.status_replaceable) {
      // Null means either an absent key or a failed lookup, so the error state is checked below to
      // tell them apart.
      PyObject* given = PyDict_GetItemWithError(kwargs.ptr(), IOP_ID("http_status"));
      if (given != nullptr) {
        // Takes a reference of its own before the entry is deleted, since the lookup only lent
        // one. Deleting the entry keeps the keyword from reaching the parent twice:
        // ServerError(http_status=503) passes 503 once, in place of 500.
        status = interop::borrow(given);
        interop::check(PyDict_DelItem(kwargs.ptr(), IOP_ID("http_status")));
      } else if (PyErr_Occurred()) {
        interop::throw_error();
      }
    }
    keywords.push_back({IOP_ID("http_status"), status});
  }
  py::str code(row.code);
  if (!row.code_after_parent)
    keywords.push_back({IOP_ID("error_code"), code});

  // For a child of TrainingError this finds TrainingError's constructor, which runs this same
  // function again with its own row before base_init is reached.
  py::object init = interop::getattr(call.super(self), IOP_ID("__init__"));
  // The keywords are written out in braces, so each possible count needs its own call. There are
  // at most two: none for the children of TrainingError, one for a class with only a code, two
  // when a status is fixed as well.
  switch (keywords.size()) {
  case 0:
    interop::call_merged(init, {message}, {}, kwargs);
    break;
  case 1:
    interop::call_merged(init, {message}, {keywords[0]}, kwargs);
    break;
  default:
    interop::call_merged(init, {message}, {keywords[0], keywords[1]}, kwargs);
    break;
  }
  // Has to follow the parent call, which stores its own code: a TrainingDataError first gets
  // TRAINING_ERROR, then INVALID_TRAINING_DATA.
  if (row.code_after_parent)
    interop::setattr(self, IOP_ID("error_code"), code);
  if (row.own == Own::kRetryAfter)
    interop::setattr(self, IOP_ID("retry_after"), call[2]);
  if (row.own == Own::kJobId)
    interop::setattr(self, IOP_ID("job_id"), call[1]);
  return py::none();
}

// Builds the signature for a row. The parameter order fixes the indexes that subclass_init reads.
interop::FunctionSpec subclass_init_spec(const ErrorClass& row) {
  std::vector<Param> params = {{"self"}};
  if (row.own == Own::kJobId) {
    params.push_back({"job_id", "str"});
  } else {
    params.push_back({"message", "str", row.default_message});
  }
  if (row.own == Own::kRetryAfter)
    params.push_back({"retry_after", "Optional[int]", "None"});
  params.push_back(interop::var_keyword("kwargs"));
  // These names mirror the attributes subclass_init sets itself after the parent call; those set
  // by base_init are listed in kBaseInit.
  std::vector<const char*> assigns;
  if (row.code_after_parent)
    assigns.push_back("error_code");
  if (row.own == Own::kRetryAfter)
    assigns.push_back("retry_after");
  if (row.own == Own::kJobId)
    assigns.push_back("job_id");
  // Keeps the address of the row, not a copy, which works because the rows in kSubclasses have
  // static storage.
  return {"__init__",        std::move(params),
          nullptr,           "Initialise the error; further keywords go on to the parent class.",
          subclass_init,     &row,
          std::move(assigns)};
}

// Only `message` is required. Reordering the parameters would shift the indexes used in base_init.
const interop::FunctionSpec kBaseInit = {
    "__init__",
    {{"self"},
     {"message", "str"},
     {"http_status", "Optional[int]", "None"},
     {"error_code", "Optional[str]", "None"},
     {"details", "Optional[Dict[str, Any]]", "None"}},
    nullptr,
    "Initialise the error with its message, HTTP status, error code and details.",
    base_init,
    nullptr,
    {"message", "http_status", "error_code", "details"}};

const interop::FunctionSpec kBaseStr = {
    "__str__",
    {{"self"}},
    "str",
    "The message, then \"[code]\" when a code is set, then \"(HTTP status)\" when a status is set.",
    base_str};

} // namespace

// The typing names are imported before any class is built, because the parameter annotations refer
// to them.
void exec_exceptions(interop::Loader& /*loader*/, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Optional", "Dict", "Any"});
  py::handle exception_type = PyExc_Exception;

  interop::build_class({"TrelvaneError",
                        "Base exception for all Trelvane SDK errors.",
                        {interop::method(kBaseInit), interop::method(kBaseStr)}},
                       globals, reinterpret_cast<PyObject*>(&PyType_Type),
                       py::make_tuple(exception_type));

  // A parent is looked up by name among the classes already built, so its row must precede those
  // of its children, as TrainingError does. ConnectionError and TimeoutError hide the builtins of
  // the same names within this module's namespace.
  for (const ErrorClass& row : kSubclasses) {
    interop::FunctionSpec init = subclass_init_spec(row);
    py::object parent = interop::lookup_global(globals, interop::intern(row.parent));
    interop::build_class({row.name, row.doc, {interop::method(init)}}, globals,
                         reinterpret_cast<PyObject*>(&PyType_Type), py::make_tuple(parent));
  }
}

} // namespace trelvane
