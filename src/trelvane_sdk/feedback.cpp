// trelvane_sdk.feedback: collection and export of user feedback.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

// rating in (-1, 0, 1), by the host's equality
bool valid_rating(py::handle rating) {
  for (long value : {-1L, 0L, 1L}) {
    py::object allowed = interop::steal(PyLong_FromLong(value));
    if (interop::check(PyObject_RichCompareBool(allowed.ptr(), rating.ptr(), Py_EQ))) return true;
  }
  return false;
}

// create(self, request_id, rating, comment, tags, prompt, response, tenant_id)
void create_body(const Call& call, Extras& out) {
  if (!valid_rating(call[2])) {
    py::object error = interop::call(call.global(IOP_ID("InvalidRequestError")),
                                     {py::str("Rating must be -1, 0, or 1")});
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
    interop::throw_error();
  }
  py::object kwargs = interop::new_dict();
  interop::dict_set(kwargs, IOP_ID("request_id"), call[1]);
  interop::dict_set(kwargs, IOP_ID("rating"), call[2]);
  interop::dict_set(kwargs, IOP_ID("comment"), call[3]);
  interop::dict_set(kwargs, IOP_ID("tags"),
                    interop::truthy(call[4]) ? py::object(interop::borrow(call[4].ptr()))
                                             : interop::new_list());
  interop::dict_set(kwargs, IOP_ID("prompt"), call[5]);
  interop::dict_set(kwargs, IOP_ID("response"), call[6]);
  out.add(IOP_ID("json"), request_body(call, "FeedbackCreate", kwargs));
}

void add_date(py::handle params, PyObject* key, py::handle date) {
  if (interop::truthy(date)) {
    interop::dict_set(params, key, interop::call_method(IOP_ID("isoformat"), {date}));
  }
}

// list(self, tenant_id, limit, offset, rating, start_date, end_date, tags)
void list_query(const Call& call, Extras& out) {
  py::object params = interop::new_dict();
  interop::dict_set(params, IOP_ID("limit"), call[2]);
  interop::dict_set(params, IOP_ID("offset"), call[3]);
  if (!interop::is_none(call[4])) interop::dict_set(params, IOP_ID("rating"), call[4]);
  add_date(params, IOP_ID("start_date"), call[5]);
  add_date(params, IOP_ID("end_date"), call[6]);
  if (interop::truthy(call[7])) {
    static PyObject* const comma = interop::intern(",");
    interop::dict_set(params, IOP_ID("tags"), interop::steal(PyUnicode_Join(comma, call[7].ptr())));
  }
  out.add(IOP_ID("params"), params);
}

// stats(self, tenant_id, start_date, end_date)
void stats_query(const Call& call, Extras& out) {
  py::object params = interop::new_dict();
  add_date(params, IOP_ID("start_date"), call[2]);
  add_date(params, IOP_ID("end_date"), call[3]);
  out.add(IOP_ID("params"), params);
}

// export(self, tenant_id, format, rating)
void export_query(const Call& call, Extras& out) {
  py::object params = interop::new_dict();
  interop::dict_set(params, IOP_ID("format"), call[2]);
  if (!interop::is_none(call[3])) interop::dict_set(params, IOP_ID("rating"), call[3]);
  out.add(IOP_ID("params"), params);
  out.add(IOP_ID("raw_response"), interop::borrow(Py_True));
}

const Endpoint kCreate = {.method = "POST", .path = {"/feedback"}, .tenant = 7,
                          .extras = create_body, .result = Result::kRecord,
                          .record = "Feedback"};
const Endpoint kList = {.method = "GET", .path = {"/feedback"}, .tenant = 1,
                        .extras = list_query, .result = Result::kRecords,
                        .record = "Feedback", .list_key = "feedbacks"};
const Endpoint kGet = {.method = "GET", .path = {"/feedback/", 1}, .tenant = 2,
                       .result = Result::kRecord, .record = "Feedback"};
const Endpoint kDelete = {.method = "DELETE", .path = {"/feedback/", 1}, .tenant = 2,
                          .result = Result::kTrue};
const Endpoint kStats = {.method = "GET", .path = {"/feedback/stats"}, .tenant = 1,
                         .extras = stats_query, .result = Result::kRecord,
                         .record = "FeedbackStats"};
const Endpoint kExport = {.method = "GET", .path = {"/feedback/export"}, .tenant = 1,
                          .extras = export_query};

const interop::FunctionSpec kMethods[] = {
    {"create",
     {{"self"}, {"request_id", "str"}, {"rating", "int"}, {"comment", "Optional[str]", "None"},
      {"tags", "Optional[List[str]]", "None"}, {"prompt", "Optional[str]", "None"},
      {"response", "Optional[str]", "None"}, {"tenant_id", "Optional[str]", "None"}},
     "Feedback",
     "Submit feedback on the answer to one request.\n\n"
     "Args:\n"
     "    request_id: ID of the request whose answer is rated.\n"
     "    rating: -1 (bad), 0 (neutral) or 1 (good).\n"
     "    comment: Free-text comment.\n"
     "    tags: Tags for filtering and statistics.\n"
     "    prompt: The prompt text, when it is to be kept with the feedback.\n"
     "    response: The answer text, when it is to be kept with the feedback.\n"
     "    tenant_id: Tenant under which the feedback is filed.\n\n"
     "Returns:\n"
     "    The stored Feedback.\n\n"
     "Raises:\n"
     "    InvalidRequestError: The rating is not -1, 0 or 1.",
     call_endpoint, &kCreate},
    {"list",
     {{"self"}, {"tenant_id", "Optional[str]", "None"}, {"limit", "int", "100"},
      {"offset", "int", "0"}, {"rating", "Optional[int]", "None"},
      {"start_date", "Optional[datetime]", "None"}, {"end_date", "Optional[datetime]", "None"},
      {"tags", "Optional[List[str]]", "None"}},
     "List[Feedback]",
     "List feedback, newest first, filtered by rating, time span and tags.\n\n"
     "Returns:\n"
     "    A list of Feedback records.",
     call_endpoint, &kList},
    {"get", {{"self"}, {"feedback_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "Feedback", "Get one feedback entry.", call_endpoint, &kGet},
    {"delete", {{"self"}, {"feedback_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "bool",
     "Delete one feedback entry.\n\nReturns:\n    True once the service has accepted the "
     "deletion.",
     call_endpoint, &kDelete},
    {"stats",
     {{"self"}, {"tenant_id", "Optional[str]", "None"},
      {"start_date", "Optional[datetime]", "None"}, {"end_date", "Optional[datetime]", "None"}},
     "FeedbackStats", "Get statistics over the feedback, optionally within a time span.",
     call_endpoint, &kStats},
    {"export",
     {{"self"}, {"tenant_id", "Optional[str]", "None"}, {"format", "str", "'jsonl'"},
      {"rating", "Optional[int]", "None"}},
     "str",
     "Export feedback as text.\n\n"
     "Args:\n"
     "    tenant_id: Tenant whose feedback is exported.\n"
     "    format: \"jsonl\" (JSON lines) or \"csv\".\n"
     "    rating: Only feedback with this rating.\n\n"
     "Returns:\n"
     "    The exported text, as the service sent it.",
     call_endpoint, &kExport},
};

}  // namespace

void exec_feedback(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  loader.from_package(globals, "trelvane_sdk.models", {"Feedback", "FeedbackCreate", "FeedbackStats"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"InvalidRequestError"});
  std::vector<interop::Member> methods;
  for (const interop::FunctionSpec& spec : kMethods) methods.push_back(interop::method(spec));
  build_manager(globals, "FeedbackManager", "Feedback collection: client.feedback.",
                std::move(methods));
}

}  // namespace trelvane
