// trelvane_sdk.client: TrelvaneClient, its configuration, session and requests.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "interop/class_builder.h"
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

// ---- configuration ----------------------------------------------------------

py::object getenv(const Call& call, const char* name) {
  // `os` is looked up through the module's globals at call time, so exec_client has to import it
  // there first. An unset variable comes back as None, which choose_url and client_init treat as
  // no value.
  py::object os = call.global(IOP_ID("os"));
  return interop::call_method(IOP_ID("getenv"), {os, py::str(name)});
}

py::object strip_trailing_slashes(py::handle url) {
  if (PyUnicode_CheckExact(url.ptr())) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(url.ptr());
    while (end > 0 && PyUnicode_READ_CHAR(url.ptr(), end - 1) == '/')
      --end;
    // With nothing to cut, the same object is handed back under a new reference instead of a copy.
    if (end == PyUnicode_GET_LENGTH(url.ptr()))
      return interop::borrow(url.ptr());
    return interop::steal(PyUnicode_Substring(url.ptr(), 0, end));
  }
  // A str subclass or another type goes through its own rstrip, so an object without that method
  // makes the constructor fail here rather than at the first request.
  PyObject* const slash = IOP_ID("/");
  return interop::call_method(IOP_ID("rstrip"), {url, slash});
}

// The first true value of: the argument, the environment variable, the
// class constant read through the instance (taken whatever its value).
py::object choose_url(const Call& call, py::handle argument, const char* variable,
                      PyObject* constant) {
  // The test is for truth, not for None: an empty argument falls through to the environment
  // variable, and a variable set to an empty text falls through to the class constant.
  if (interop::truthy(argument))
    return interop::borrow(argument.ptr());
  py::object from_env = getenv(call, variable);
  if (interop::truthy(from_env))
    return from_env;
  return interop::getattr(call[0], constant);
}

// The order matters. Key, addresses and limits are set before the namespaces are built, because
// each namespace constructor receives this client. `_session` is set after them, so such a
// constructor must not send a request yet.
py::object client_init(const Call& call) {
  py::handle self = call[0];
  py::handle api_key = call[1];
  // The environment is read once, here. get_headers and key_text read the attribute again on each
  // use, so assigning a new `api_key` later takes effect from the next request. With neither
  // argument nor variable the attribute is None and requests carry no "Authorization" header.
  interop::setattr(self, IOP_ID("api_key"),
                   interop::truthy(api_key) ? interop::borrow(api_key.ptr())
                                            : getenv(call, "TRELVANE_API_KEY"));
  py::object api_url = choose_url(call, call[2], "TRELVANE_API_URL", IOP_ID("DEFAULT_API_URL"));
  interop::setattr(self, IOP_ID("api_url"), strip_trailing_slashes(api_url));
  py::object proxy_url =
      choose_url(call, call[3], "TRELVANE_PROXY_URL", IOP_ID("DEFAULT_PROXY_URL"));
  interop::setattr(self, IOP_ID("proxy_url"), strip_trailing_slashes(proxy_url));
  // These three values are stored unchecked. A `max_retries` that is not an integer shows up only
  // when a request calls attempt_count.
  interop::setattr(self, IOP_ID("timeout"), call[4]);
  interop::setattr(self, IOP_ID("max_retries"), call[5]);
  interop::setattr(self, IOP_ID("verify_ssl"), call[6]);

  const std::pair<PyObject*, PyObject*> namespaces[] = {
      {IOP_ID("chat"), IOP_ID("Chat")},
      {IOP_ID("tenants"), IOP_ID("TenantManager")},
      {IOP_ID("feedback"), IOP_ID("FeedbackManager")},
      {IOP_ID("training"), IOP_ID("TrainingManager")},
  };
  // The client holds each namespace object. One that keeps its client, as manager_init does, forms
  // a reference cycle with it, so the release of a dropped client may wait for the garbage
  // collector. close() frees the connections without that wait.
  for (const auto& [attribute, cls] : namespaces) {
    interop::setattr(self, attribute, interop::call(call.global(cls), {self}));
  }

  py::object requests = call.global(IOP_ID("requests"));
  py::object session = interop::call(interop::getattr(requests, IOP_ID("Session")), {});
  interop::setattr(self, IOP_ID("_session"), session);
  // Certificate checking is configured on the session, not per request: neither request nor
  // request_stream passes `verify`. Assigning `verify_ssl` on the client afterwards therefore does
  // not change a session that already exists.
  interop::setattr(session, IOP_ID("verify"), call[6]);
  return py::none();
}

// ---- requests ---------------------------------------------------------------

py::object get_headers(const Call& call) {
  PyObject* const fixed = IOP_ONCE([] {
    py::object headers = interop::new_dict();
    interop::dict_set(headers, IOP_ID("Content-Type"), py::str("application/json"));
    interop::dict_set(headers, IOP_ID("User-Agent"), py::str("trelvane-sdk-python/1.0.0"));
    return headers.release().ptr();
  }());
  // The fixed map is shared between calls, so it must never leave this function. The caller gets a
  // copy, because the key is added to it below and remove_content_type may delete from it.
  py::object headers = interop::steal(PyDict_Copy(fixed));
  py::object api_key = interop::getattr(call[0], IOP_ID("api_key"));
  // The header is left out for an empty or missing key instead of being sent with a bare "Bearer
  // ".
  if (interop::truthy(api_key)) {
    // %U accepts only a str, so the key is formatted to text first, whatever its type. The key
    // "k1" gives "Bearer k1". mask_key rebuilds this same text to find it in messages, so a change
    // of the scheme here must be repeated there.
    py::object bearer =
        interop::steal(PyUnicode_FromFormat("Bearer %U", interop::format(api_key).ptr()));
    interop::dict_set(headers, IOP_ID("Authorization"), bearer);
  }
  return headers;
}

// A str, subclasses included, is compared directly without calling an overridden startswith. The
// direction -1 asks PyUnicode_Tailmatch to compare at the head of the text.
bool starts_with(py::handle text, PyObject* prefix) {
  if (PyUnicode_Check(text.ptr())) {
    return interop::check(static_cast<int>(
               PyUnicode_Tailmatch(text.ptr(), prefix, 0, PY_SSIZE_T_MAX, -1))) == 1;
  }
  return interop::truthy(interop::call_method(IOP_ID("startswith"), {text, prefix}));
}

// The choice is a plain prefix test. "/v1/chat/completions" goes to `proxy_url`, while the
// "/api/v1..." paths made by endpoint_path match neither prefix and go to `api_url`.
py::object get_base_url(const Call& call) {
  py::handle path = call[1];
  PyObject* const chat = IOP_ID("/v1/chat");
  PyObject* const models = IOP_ID("/v1/models");
  if (starts_with(path, chat) || starts_with(path, models)) {
    return interop::getattr(call[0], IOP_ID("proxy_url"));
  }
  return interop::getattr(call[0], IOP_ID("api_url"));
}

// The URL and the header map of one call.
std::pair<py::object, py::object> url_and_headers(py::handle self, py::handle path) {
  // Both helpers are called as methods of the instance, so a subclass that overrides
  // `_get_base_url` or `_get_headers` changes plain and streamed requests alike.
  py::object base = interop::call_method(IOP_ID("_get_base_url"), {self, path});
  py::object url = interop::steal(PyNumber_Add(base.ptr(), path.ptr()));
  py::object headers = interop::call_method(IOP_ID("_get_headers"), {self});
  return {std::move(url), std::move(headers)};
}

// An upload is sent as multipart, whose content type has to name the boundary chosen by requests.
// requests fills that header in only when the caller has not set it, so the fixed
// "application/json" must go first.
void remove_content_type(py::handle headers) {
  PyObject* const key = IOP_ID("Content-Type");
  if (PyDict_CheckExact(headers.ptr())) {
    // A missing key is not an error, since an overridden `_get_headers` may never have set it.
    // Other failures are passed on.
    if (PyDict_DelItem(headers.ptr(), key) < 0) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError))
        interop::throw_error();
      PyErr_Clear();
    }
    return;
  }
  // Another mapping, dict subclasses included, is changed through its own pop, with None as
  // default so that a missing key does not raise.
  interop::call_method(IOP_ID("pop"), {headers, key, py::none()});
}

// The number of attempts: max_retries used as the length of a range, with at
// least one attempt so that every call ends in an answer or an error.
Py_ssize_t attempt_count(py::handle self) {
  // The value counts attempts, not repeats: 3 means three sends in total, 0 and -2 both mean one,
  // and 10**30 is capped at PY_SSIZE_T_MAX. PyNumber_Index refuses a float such as 3.0 with a
  // TypeError, before anything has been sent.
  py::object max_retries = interop::getattr(self, IOP_ID("max_retries"));
  py::object index = interop::steal(PyNumber_Index(max_retries.ptr()));
  int overflow = 0;
  long long count = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  // -1 is also a legal value and the result on overflow, so only a pending Python error marks a
  // real failure.
  if (count == -1 && PyErr_Occurred())
    interop::throw_error();
  if (overflow > 0)
    return PY_SSIZE_T_MAX;
  if (overflow < 0 || count < 1)
    return 1;
  return static_cast<Py_ssize_t>(count);
}

py::object requests_failure(py::handle requests, PyObject* name) {
  py::object exceptions = interop::getattr(requests, IOP_ID("exceptions"));
  return interop::getattr(exceptions, name);
}

// The exact text of a str or of a str subclass, read without its methods.
py::object exact_text(py::handle text) {
  // The exact type matters to the callers: strip_blanks and mask_key work on the characters
  // directly, and no overridden method may alter what they see.
  if (PyUnicode_CheckExact(text.ptr()))
    return interop::borrow(text.ptr());
  return interop::steal(PyUnicode_FromObject(text.ptr()));
}

// An exact text without its leading and trailing white space, as str.strip()
// gives it.
py::object strip_blanks(py::handle text) {
  PyObject* s = text.ptr();
  Py_ssize_t begin = 0, end = PyUnicode_GET_LENGTH(s);
  // Both loops stop where the bounds meet, so a text of blanks only yields an empty one. For "
  // k1\n" `begin` stops at 1 and `end` at 3, which leaves "k1".
  while (begin < end && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, begin)))
    ++begin;
  while (end > begin && Py_UNICODE_ISSPACE(PyUnicode_READ_CHAR(s, end - 1)))
    --end;
  return interop::steal(PyUnicode_Substring(s, begin, end));
}

// The key's text as the "Authorization" header carries it, or nothing when the
// client has no key or it cannot be read (then it cannot have been sent).
py::object key_text(py::handle self) {
  try {
    py::object api_key = interop::getattr(self, IOP_ID("api_key"));
    if (!interop::truthy(api_key))
      return py::object();
    return exact_text(interop::format(api_key));
  } catch (py::error_already_set& error) {
    // Ordinary errors while reading the key count as no key, because this runs while another
    // failure is being reported and must not replace it. KeyboardInterrupt and SystemExit still go
    // on.
    if (!error.matches(PyExc_Exception))
      throw;
  }
  return py::object();
}

// `text` with the client's API key written as "***" where it stands as the
// "Authorization" header's value, "Bearer " and the key, in every form that an
// exception's text may show that value: as it is, as a representation shows it
// (a key read from a file keeps its newline, which the HTTP library refuses and
// repeats), and without the key's surrounding blanks.  The key is read as exact
// text, with str's own methods; the rest of the text is left as it is.
[[gnu::cold]] py::object mask_key(py::handle self, py::object text) {
  // Without a key there is nothing to hide and the text is returned as it came.
  py::object key = key_text(self);
  if (!key || !PyUnicode_Check(text.ptr()))
    return text;
  text = exact_text(text);
  PyObject* const bearer = IOP_ID("Bearer ");
  py::object value = interop::steal(PyUnicode_Concat(bearer, key.ptr()));
  py::object bare = interop::steal(PyUnicode_Concat(bearer, strip_blanks(key).ptr()));
  std::vector<py::object> forms;
  // Three variants are covered: the header value as sent, the value built from the stripped key,
  // and the sent value stripped as a whole. They differ when the key has blanks. For " k1 " they
  // are "Bearer  k1 ", "Bearer k1" and "Bearer  k1", the first and last with two spaces inside.
  for (const py::object& plain : {value, bare, strip_blanks(value)}) {
    forms.push_back(plain);
    // The representation is taken without its outer quotes, so it matches also where the value
    // stands inside a longer quoted text.
    py::object repr = interop::steal(PyObject_Repr(plain.ptr()));
    forms.push_back(
        interop::steal(PyUnicode_Substring(repr.ptr(), 1, PyUnicode_GET_LENGTH(repr.ptr()) - 1)));
  }
  // the longest first, so that no part of a longer form is left behind
  std::stable_sort(forms.begin(), forms.end(), [](const py::object& a, const py::object& b) {
    return PyUnicode_GET_LENGTH(a.ptr()) > PyUnicode_GET_LENGTH(b.ptr());
  });
  PyObject* const masked = IOP_ID("Bearer ***");
  // The count -1 replaces each occurrence. Equal forms in the list do no harm, since the second
  // pass finds nothing left.
  for (const py::object& form : forms)
    text = interop::steal(PyUnicode_Replace(text.ptr(), form.ptr(), masked, -1));
  return text;
}

// The library's error for a failure of the HTTP library, or nothing when the
// failure is of another kind.
[[gnu::cold]] py::object transport_error(const Call& call, const py::error_already_set& error) {
  py::object requests = call.global(IOP_ID("requests"));
  py::handle self = call[0];
  // The order of the three tests matters. In requests a ConnectTimeout is both a ConnectionError
  // and a Timeout, so Timeout is tested first, and RequestException, the base of both, comes last.
  if (interop::except_matches(error, requests_failure(requests, IOP_ID("Timeout")))) {
    py::object timeout = interop::getattr(self, IOP_ID("timeout"));
    // With a timeout of 60 this reads "Request timed out after 60s". The text of the exception is
    // not included, so there is no key to mask, unlike in the two cases below.
    py::object message = interop::steal(
        PyUnicode_FromFormat("Request timed out after %Ss", interop::format(timeout).ptr()));
    return interop::call(call.global(IOP_ID("TrelvaneTimeoutError")), {message});
  }
  if (interop::except_matches(error, requests_failure(requests, IOP_ID("ConnectionError")))) {
    py::object message = mask_key(
        self, interop::steal(PyUnicode_FromFormat("Connection error: %S", error.value().ptr())));
    return interop::call(call.global(IOP_ID("TrelvaneConnectionError")), {message});
  }
  if (interop::except_matches(error, requests_failure(requests, IOP_ID("RequestException")))) {
    py::object message = mask_key(
        self, interop::steal(PyUnicode_FromFormat("Request failed: %S", error.value().ptr())));
    return interop::call(call.global(IOP_ID("TrelvaneError")), {message});
  }
  // The empty object tells request to rethrow the failure unchanged. An error raised by
  // handle_error for an error status leaves the retry loop this way, without another attempt, as
  // long as it is not one of requests' own exceptions.
  return py::object();
}

// Where each file of an upload stood before the first attempt, so that a
// repeated attempt sends the whole file again rather than what is left of it.
class Rewind {
public:
  explicit Rewind(py::handle files) {
    if (!PyDict_Check(files.ptr()))
      return;
    // The entries as they stand now, each held: tell() is the caller's code,
    // and may change the mapping or drop the file from it.
    py::object entries = interop::steal(PyDict_Values(files.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
      py::object file = interop::borrow(PyList_GET_ITEM(entries.ptr(), i));
      // requests also takes (name, file, ...) tuples
      if (PyTuple_Check(file.ptr()) && PyTuple_GET_SIZE(file.ptr()) >= 2)
        file = interop::borrow(PyTuple_GET_ITEM(file.ptr(), 1));
      // Plain bytes or str content has no tell() and fails here too. That is harmless, as such
      // content is sent whole on each attempt. The position is kept as the Python object it came
      // as and given back to seek() unconverted.
      PyObject* position = PyObject_CallMethodNoArgs(file.ptr(), IOP_ID("tell"));
      if (position == nullptr) {
        // not a seekable file: it is sent as it comes; anything but an
        // ordinary error (KeyboardInterrupt, SystemExit) goes on
        interop::forgive();
        continue;
      }
      // The mark holds its own reference, so the file object stays alive until the last attempt
      // even if the caller's mapping drops it.
      marks_.emplace_back(std::move(file), interop::steal(position));
    }
  }

  void apply() const {
    // Each file returns to where the caller left it, not to offset 0: a file handed over at
    // position 10 is sent from 10 on every attempt.
    for (const auto& [file, position] : marks_) {
      interop::call_method(IOP_ID("seek"), {file, position});
    }
  }

private:
  // Pairs of a file and its starting position. It stays empty when no value of the mapping can
  // tell its position, and apply() then does nothing.
  std::vector<std::pair<py::object, py::object>> marks_;
};

// URL, headers and starting positions are worked out once, before the loop, so an error there is
// neither retried nor mapped. Each attempt then sends and decodes. A requests failure is mapped by
// transport_error and the next attempt follows without a pause; another error ends the call.
py::object request(const Call& call) {
  py::handle self = call[0], method = call[1], path = call[2], params = call[3], json = call[4],
             files = call[5], raw_response = call[6];
  auto [url, headers] = url_and_headers(self, path);
  const bool uploads = interop::truthy(files);
  if (uploads)
    remove_content_type(headers);
  const Py_ssize_t attempts = attempt_count(self);
  std::optional<Rewind> rewind;
  // The positions must be taken before the first send, which reads the files.
  if (uploads)
    rewind.emplace(files);
  py::object last_error = py::none();
  // attempt_count returns at least 1, so the loop leaves normally only after a mapped failure and
  // `last_error` is then never None. With `max_retries` 3 and three timeouts there are three
  // sends, and the third error is raised.
  for (Py_ssize_t attempt = 0; attempt < attempts; ++attempt) {
    try {
      // The rewind is inside the try, so a seek() that fails is judged like a failed send: an
      // ordinary error such as ValueError is rethrown and ends the loop.
      if (attempt > 0 && rewind)
        rewind->apply();
      py::object session = interop::getattr(self, IOP_ID("_session"));
      py::object timeout = interop::getattr(self, IOP_ID("timeout"));
      // The first item is the receiver; the seven after it match the seven keyword names by
      // position, so both lists must be changed together.
      py::object response = interop::call_method(
          IOP_ID("request"), {session, method, url, params, json, files, headers, timeout},
          IOP_KWNAMES("method", "url", "params", "json", "files", "headers", "timeout"));
      // Decoding happens inside the try as well, so a requests exception raised while the answer
      // is handled counts as a failed attempt and is retried.
      return interop::call_method(IOP_ID("_handle_response"), {self, response, raw_response});
    } catch (py::error_already_set& error) {
      // The HTTP library fails with Exceptions only: an interrupt goes on as
      // it is, before anything that maps a failure can fail itself.
      if (!error.matches(PyExc_Exception))
        throw;
      py::object mapped =
          interop::while_handling(error, [&] { return transport_error(call, error); });
      if (!mapped)
        throw;
      // Only the latest failure is kept; earlier ones are dropped when the next attempt fails or
      // succeeds.
      last_error = std::move(mapped);
    }
  }
  interop::raise_exception(last_error);
}

// Sends once, without the retry loop of request and without mapping requests' own exceptions. On
// success the caller owns the open response and has to read or close it to give the connection
// back.
py::object request_stream(const Call& call) {
  py::handle self = call[0], method = call[1], path = call[2], json = call[3];
  auto [url, headers] = url_and_headers(self, path);
  py::object session = interop::getattr(self, IOP_ID("_session"));
  py::object timeout = interop::getattr(self, IOP_ID("timeout"));
  // The closing True is `stream`: it makes requests return once the headers have arrived instead
  // of loading the whole body first.
  py::object response = interop::call_method(
      IOP_ID("request"), {session, method, url, json, headers, timeout, py::handle(Py_True)},
      IOP_KWNAMES("method", "url", "json", "headers", "timeout", "stream"));
  // The status is checked before the response is handed out, so a caller iterating over it does
  // not meet an error body. handle_error ends by raising, so the return below is reached after a
  // failure only if an override of `_handle_error` returns.
  if (!interop::truthy(interop::getattr(response, IOP_ID("ok")))) {
    interop::call_method(IOP_ID("_handle_error"), {self, response});
  }
  return response;
}

py::object handle_response(const Call& call) {
  py::handle self = call[0], response = call[1], raw = call[2];
  if (!interop::truthy(interop::getattr(response, IOP_ID("ok")))) {
    interop::call_method(IOP_ID("_handle_error"), {self, response});
  }
  // The raw case is decided before any decoding, so a text that happens to be valid JSON, such as
  // "123", still comes back as text and not as a number.
  if (interop::truthy(raw))
    return interop::getattr(response, IOP_ID("text"));
  // A successful answer with an empty body is not JSON either, so it ends in the last return, as
  // its empty text, and not in an error.
  try {
    return interop::call_method(IOP_ID("json"), {response});
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception))
      throw;
    // Finding the exception class is itself a Python lookup that can fail, so it runs under
    // while_handling with the first error at hand. A failure other than a JSON decoding error is
    // rethrown.
    bool not_json = interop::while_handling(error, [&] {
      return interop::except_matches(
          error, interop::getattr(call.global(IOP_ID("json")), IOP_ID("JSONDecodeError")));
    });
    if (!not_json)
      throw;
  }
  return interop::getattr(response, IOP_ID("text"));
}

// ---- error answers ----------------------------------------------------------

// "Retry-After" as whole seconds: an integer as the host's int reads it; a
// number with a fraction rounded up; an HTTP date as the seconds from now
// until then; 0 for any of them in the past (a negative wait); None for
// anything else or no header.
[[gnu::cold]] py::object retry_after(py::handle response) {
  // Three readings are tried in turn: integer, number, date. "120" gives 120, "-5" gives 0, "1.2"
  // gives 2, and "soon" gives None.
  py::object headers = interop::getattr(response, IOP_ID("headers"));
  py::object value = interop::call_method(IOP_ID("get"), {headers, py::str("Retry-After")});
  if (!interop::truthy(value))
    return py::none();
  if (PyObject* seconds = PyNumber_Long(value.ptr())) {
    py::object owned = interop::steal(seconds);
    if (PyLong_Check(seconds) && interop::check(PyObject_RichCompareBool(
                                     seconds, interop::steal(PyLong_FromLong(0)).ptr(), Py_LT))) {
      return interop::steal(PyLong_FromLong(0));
    }
    return owned;
  }
  // int() refuses "1.2" with a ValueError, which only means that the next reading should be tried.
  // An error of another kind is passed on. The pending error has to be cleared before
  // PyNumber_Float is called.
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
    interop::throw_error();
  }
  PyErr_Clear();
  if (PyObject* number = PyNumber_Float(value.ptr())) {
    double seconds = PyFloat_AS_DOUBLE(number);
    Py_DECREF(number);
    // float() accepts "inf" and "nan", which have no integer value and would make
    // PyLong_FromDouble raise, so they count as no usable header. Rounding up keeps the wait from
    // being shorter than the server asked for.
    if (std::isfinite(seconds))
      return interop::steal(PyLong_FromDouble(seconds > 0 ? std::ceil(seconds) : 0.0));
    return py::none();
  }
  interop::forgive();
  if (!PyUnicode_Check(value.ptr()))
    return py::none();
  try {
    py::object utils = interop::steal(PyImport_ImportModule("email.utils"));
    py::object when = interop::call_method(IOP_ID("parsedate_to_datetime"), {utils, value});
    py::object datetime = interop::steal(PyImport_ImportModule("datetime"));
    py::object utc =
        interop::getattr(interop::getattr(datetime, IOP_ID("timezone")), IOP_ID("utc"));
    // parsedate_to_datetime returns a time without a zone for the offset "-0000". Subtracting an
    // aware time from it would raise a TypeError, so it is taken as UTC.
    if (interop::is_none(interop::getattr(when, IOP_ID("tzinfo")))) {
      when = interop::call_method(IOP_ID("replace"), {when, utc}, IOP_KWNAMES("tzinfo"));
    }
    py::object now =
        interop::call_method(IOP_ID("now"), {interop::getattr(datetime, IOP_ID("datetime")), utc});
    py::object delta = interop::steal(PyNumber_Subtract(when.ptr(), now.ptr()));
    py::object total = interop::call_method(IOP_ID("total_seconds"), {delta});
    double seconds = PyFloat_AsDouble(total.ptr());
    // A date one second in the past really gives -1.0, so the pending error decides, not the
    // value.
    if (seconds == -1.0 && PyErr_Occurred())
      interop::throw_error();
    if (!std::isfinite(seconds))
      return py::none();
    return interop::steal(PyLong_FromDouble(seconds > 0 ? std::ceil(seconds) : 0.0));
  } catch (py::error_already_set& error) {
    // A text that is no date ends as None, so that the RateLimitError is still raised, just
    // without a waiting time.
    if (!error.matches(PyExc_Exception))
      throw;
  }
  return py::none();
}

// Compares as `status op value` through Python, so the status may be of any type that compares
// with an int. A comparison that raises is passed on and not taken as false.
bool status_is(py::handle status, long value, int op = Py_EQ) {
  py::object number = interop::steal(PyLong_FromLong(value));
  return interop::check(PyObject_RichCompareBool(status.ptr(), number.ptr(), op)) == 1;
}

// Never returns normally: it picks a message, picks an exception class by status, and raises.
py::object handle_error(const Call& call) {
  py::handle response = call[1];
  py::object message, error_code;
  // "detail" wins over "message", and "Unknown error" stands in when neither key is there. A JSON
  // body that is not an object, such as a list, has no get() and lands in the handler below, just
  // like a body that is not JSON.
  try {
    py::object error_data = interop::call_method(IOP_ID("json"), {response});
    py::object fallback = interop::call_method(
        IOP_ID("get"), {error_data, py::str("message"), py::str("Unknown error")});
    message = interop::call_method(IOP_ID("get"), {error_data, py::str("detail"), fallback});
    error_code = interop::call_method(IOP_ID("get"), {error_data, py::str("error_code")});
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception))
      throw;
    // Both variables are set again here, because the failure may have come after `message` was
    // already filled. An empty body gives a text such as "HTTP 502".
    message = interop::getattr(response, IOP_ID("text"));
    if (!interop::truthy(message)) {
      py::object status = interop::getattr(response, IOP_ID("status_code"));
      message = interop::steal(PyUnicode_FromFormat("HTTP %U", interop::format(status).ptr()));
    }
    error_code = py::none();
  }

  py::object status = interop::getattr(response, IOP_ID("status_code"));
  py::object error;
  // The exact codes are tested first and the open range from 500 after them. 503 becomes a
  // ServerError, and 403 falls to the last branch, the only one that passes `error_code` on.
  if (status_is(status, 401)) {
    py::object details = interop::new_dict();
    interop::dict_set(details, IOP_ID("status_code"), status);
    error = interop::call(call.global(IOP_ID("AuthenticationError")), {message, details},
                          IOP_KWNAMES("details"));
  } else if (status_is(status, 429)) {
    // The header is parsed only for status 429; the other branches never look at it.
    error = interop::call(call.global(IOP_ID("RateLimitError")), {message, retry_after(response)},
                          IOP_KWNAMES("retry_after"));
  } else if (status_is(status, 400)) {
    error = interop::call(call.global(IOP_ID("InvalidRequestError")), {message});
  } else if (status_is(status, 404)) {
    error = interop::call(call.global(IOP_ID("NotFoundError")), {message});
  } else if (status_is(status, 500, Py_GE)) {
    error = interop::call(call.global(IOP_ID("ServerError")), {message, status},
                          IOP_KWNAMES("http_status"));
  } else {
    error = interop::call(call.global(IOP_ID("TrelvaneError")), {message, status, error_code},
                          IOP_KWNAMES("http_status", "error_code"));
  }
  interop::raise_exception(error);
}

// ---- model listing and lifecycle -----------------------------------------------

py::object list_models(const Call& call) {
  // The path begins with "/v1/models", so get_base_url sends it to `proxy_url`. An answer without
  // "data" gives an empty list.
  py::object answer =
      interop::call_method(IOP_ID("_request"), {call[0], py::str("GET"), py::str("/v1/models")},
                           IOP_KWNAMES("method", "path"));
  py::object data =
      interop::call_method(IOP_ID("get"), {answer, py::str("data"), interop::new_list()});
  return build_records(call.global(IOP_ID("ModelInfo")), data);
}

py::object client_close(const Call& call) {
  interop::call_method(IOP_ID("close"), {interop::getattr(call[0], IOP_ID("_session"))});
  return py::none();
}

py::object client_enter(const Call& call) {
  return interop::borrow(call[0].ptr());
}

py::object client_exit(const Call& call) {
  // Closes through the method, so an overridden close() runs too. The None returned below is false
  // to Python, which is why an exception of the block is not swallowed.
  interop::call_method(IOP_ID("close"), {call[0]});
  return py::none();
}

// The order of the parameters is the order in which client_init reads call[1] to call[6]. The
// closing list names the attributes that client_init sets, so a new attribute belongs in both
// places.
const interop::FunctionSpec kInit = {
    "__init__",
    {{"self"},
     {"api_key", "Optional[str]", "None"},
     {"api_url", "Optional[str]", "None"},
     {"proxy_url", "Optional[str]", "None"},
     {"timeout", "int", "DEFAULT_TIMEOUT"},
     {"max_retries", "int", "3"},
     {"verify_ssl", "bool", "True"}},
    nullptr,
    "Configure the client.\n\n"
    "Args:\n"
    "    api_key: API key; defaults to the TRELVANE_API_KEY environment variable.\n"
    "    api_url: Base URL of the main API; defaults to TRELVANE_API_URL, then\n"
    "        DEFAULT_API_URL.\n"
    "    proxy_url: Base URL of the chat endpoint; defaults to TRELVANE_PROXY_URL, then\n"
    "        DEFAULT_PROXY_URL.\n"
    "    timeout: Timeout of every request, in seconds.\n"
    "    max_retries: Number of attempts of a request when the connection fails.\n"
    "    verify_ssl: Whether certificates are checked (or the path of a CA bundle).",
    client_init,
    nullptr,
    {"api_key", "api_url", "proxy_url", "timeout", "max_retries", "verify_ssl", "chat", "tenants",
     "feedback", "training", "_session"}};

const interop::FunctionSpec kGetHeaders = {"_get_headers",
                                           {{"self"}},
                                           "Dict[str, str]",
                                           "Build a new header map for one request.",
                                           get_headers};

const interop::FunctionSpec kGetBaseUrl = {
    "_get_base_url",
    {{"self"}, {"path", "str"}},
    "str",
    "Choose the base URL for a path: the chat endpoint for /v1/chat and /v1/models,\n"
    "the main API for everything else.",
    get_base_url};

// The parameter order fixes the indexes call[1] to call[6] in request. call_endpoint and
// list_models pass these arguments by keyword, so the names are relied on as well.
const interop::FunctionSpec kRequest = {
    "_request",
    {{"self"},
     {"method", "str"},
     {"path", "str"},
     {"params", "Optional[Dict[str, Any]]", "None"},
     {"json", "Optional[Dict[str, Any]]", "None"},
     {"files", "Optional[Dict[str, Any]]", "None"},
     {"raw_response", "bool", "False"}},
    "Any",
    "Send one API request and return its decoded answer.\n\n"
    "Failures of the connection are retried up to max_retries attempts; an error\n"
    "status raises the matching TrelvaneError at once.",
    request};

const interop::FunctionSpec kRequestStream = {
    "_request_stream",
    {{"self"}, {"method", "str"}, {"path", "str"}, {"json", "Optional[Dict[str, Any]]", "None"}},
    "requests.Response",
    "Send one streamed request and return the open response, its body unread.",
    request_stream};

const interop::FunctionSpec kHandleResponse = {
    "_handle_response",
    {{"self"}, {"response", "requests.Response"}, {"raw", "bool", "False"}},
    "Any",
    "Decode an answer: its JSON value, or its text when raw is true or the body is\n"
    "not JSON. An error status raises the matching TrelvaneError.",
    handle_response};

const interop::FunctionSpec kHandleError = {"_handle_error",
                                            {{"self"}, {"response", "requests.Response"}},
                                            nullptr,
                                            "Raise the TrelvaneError that matches an error answer.",
                                            handle_error};

const interop::FunctionSpec kListModels = {
    "list_models",
    {{"self"}},
    "list[ModelInfo]",
    "List the models the service offers.\n\nReturns:\n    A list of ModelInfo records.",
    list_models};

const interop::FunctionSpec kClose = {
    "close", {{"self"}}, nullptr, "Close the HTTP session.", client_close};

const interop::FunctionSpec kEnter = {
    "__enter__", {{"self"}}, nullptr, "Enter a with block: the client itself.", client_enter};

const interop::FunctionSpec kExit = {
    "__exit__",
    {{"self"}, {"exc_type"}, {"exc_val"}, {"exc_tb"}},
    nullptr,
    "Leave a with block: close the client; an exception of the block goes on.",
    client_exit};

} // namespace

// Fills the globals that the functions above read through call.global. A class or module used
// there by name has to be imported here, or the lookup fails only when that branch runs, for
// instance on the first 429 answer.
void exec_client(interop::Loader& loader, py::handle globals) {
  interop::Loader::import_module(globals, "os");
  interop::Loader::import_module(globals, "json");
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "Optional"});
  interop::Loader::import_module(globals, "requests");
  loader.from_package(globals, "trelvane_sdk.chat", {"Chat", "ChatCompletions"});
  loader.from_package(globals, "trelvane_sdk.tenants", {"TenantManager"});
  loader.from_package(globals, "trelvane_sdk.feedback", {"FeedbackManager"});
  loader.from_package(globals, "trelvane_sdk.training", {"TrainingManager"});
  loader.from_package(globals, "trelvane_sdk.models", {"ModelInfo"});
  // The last two are stored under other names, so the module does not hide Python's built-in
  // ConnectionError and TimeoutError. transport_error looks them up by the new names.
  loader.from_package(globals, "trelvane_sdk.exceptions",
                      {"TrelvaneError",
                       "AuthenticationError",
                       "RateLimitError",
                       "InvalidRequestError",
                       "NotFoundError",
                       "ServerError",
                       {"ConnectionError", "TrelvaneConnectionError"},
                       {"TimeoutError", "TrelvaneTimeoutError"}});

  py::object cls = interop::build_class(
      {"TrelvaneClient",
       "Client of the Trelvane AI service.\n\n"
       "Reach the service through list_models() and the namespaces chat.completions,\n"
       "tenants, feedback and training. Use it as a context manager, or call close(),\n"
       "to release its HTTP session.\n\n"
       "Example:\n"
       "    >>> client = TrelvaneClient(api_key=\"...\")\n"
       "    >>> reply = client.chat.completions.create(\n"
       "    ...     model=\"trelvane-1\", messages=[{\"role\": \"user\", \"content\": \"Hi\"}])",
       {interop::constant("DEFAULT_API_URL", "'https://api.trelvane.ai'"),
        interop::constant("DEFAULT_PROXY_URL", "'https://proxy.trelvane.ai'"),
        interop::constant("DEFAULT_TIMEOUT", "60"), interop::method(kInit),
        interop::method(kGetHeaders), interop::method(kGetBaseUrl), interop::method(kRequest),
        interop::method(kRequestStream), interop::method(kHandleResponse),
        interop::method(kHandleError), interop::method(kListModels), interop::method(kClose),
        interop::method(kEnter), interop::method(kExit)}},
      globals, reinterpret_cast<PyObject*>(&PyType_Type), py::tuple());
  // A second name for the same class object, not a subclass, so isinstance works the same with
  // either.
  interop::dict_set(globals, IOP_ID("Trelvane"), cls);
}

} // namespace trelvane
