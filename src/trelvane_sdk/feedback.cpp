// trelvane_sdk.feedback: collection and export of user feedback.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

// create(self, request_id, rating, ...): the rating is one of -1, 0 and 1 by
// the host's equality, or nothing is built or sent.
void check_rating(const Call& call) {
  // Equality rather than type decides, so True and 1.0 pass as 1, while 2, 0.5 or the text "1" are
  // refused.
  if (!is_one_of(call[2], {py::int_(-1), py::int_(0), py::int_(1)})) {
    // The error class is given by name; exec_feedback binds that name in the module, so its import
    // there must stay although no signature uses it.
    refuse(call, IOP_ID("InvalidRequestError"), py::str("Rating must be -1, 0, or 1"));
  }
}

// The arguments are numbered as the methods below declare them, `self` being 0.
const Endpoint kCreate = {.method = "POST",
                          .path = {"/feedback"},
                          .tenant = 7,
                          .check = check_rating,
                          .body = {{"request_id", 1},
                                   {"rating", 2},
                                   {"comment", 3},
                                   {"tags", 4, When::kAlways, As::kOrNewList},
                                   {"prompt", 5},
                                   {"response", 6}},
                          .body_record = "FeedbackCreate",
                          .result = Result::kRecord,
                          .record = "Feedback"};
// `rating` is tested against None and not for truth, because 0 is a real rating: with kTrue a
// search for neutral feedback would lose its filter. Dates and tags can use kTrue, since an empty
// tag list means no filter. The tenant is argument 1 here, unlike in create, where it comes last.
const Endpoint kList = {.method = "GET",
                        .path = {"/feedback"},
                        .tenant = 1,
                        .query = {{"limit", 2},
                                  {"offset", 3},
                                  {"rating", 4, When::kNotNone},
                                  {"start_date", 5, When::kTrue, As::kIsoformat},
                                  {"end_date", 6, When::kTrue, As::kIsoformat},
                                  {"tags", 7, When::kTrue, As::kCommaJoined}},
                        .result = Result::kRecords,
                        .record = "Feedback",
                        .list_key = "feedbacks"};
// The second part of the path is an argument number, not text: 1 is `feedback_id`, so the id "f1"
// leads to /feedback/f1. The tenant follows as argument 2.
const Endpoint kGet = {.method = "GET",
                       .path = {"/feedback/", 1},
                       .tenant = 2,
                       .result = Result::kRecord,
                       .record = "Feedback"};
// Shares its path and numbering with kGet and differs in the verb and the result. No record is
// named, because the caller gets a plain True and not the deleted entry.
const Endpoint kDelete = {
    .method = "DELETE", .path = {"/feedback/", 1}, .tenant = 2, .result = Result::kTrue};
// The two dates are arguments 2 and 3 here but 5 and 6 in kList, since each table counts along its
// own method's parameters. Copying a query line from one table to another means renumbering it.
const Endpoint kStats = {.method = "GET",
                         .path = {"/feedback/stats"},
                         .tenant = 1,
                         .query = {{"start_date", 2, When::kTrue, As::kIsoformat},
                                   {"end_date", 3, When::kTrue, As::kIsoformat}},
                         .result = Result::kRecord,
                         .record = "FeedbackStats"};
// No result kind or record is set, because the answer is text, in JSON lines or CSV, and is not to
// be read as a record. As in kList, the None test keeps a rating of 0 as a filter.
const Endpoint kExport = {.method = "GET",
                          .path = {"/feedback/export"},
                          .tenant = 1,
                          .query = {{"format", 2}, {"rating", 3, When::kNotNone}},
                          .raw_response = true};

// The position of a parameter in these lists is the number its Endpoint uses. In create,
// `tenant_id` comes after self and six others, so it is 7, which is the value of kCreate.tenant.
// Inserting a parameter shifts the ones behind it and the table has to follow. Defaults are host
// expressions in text form, which is why 'jsonl' carries its own quotes.
const interop::FunctionSpec kMethods[] = {
    {"create",
     {{"self"},
      {"request_id", "str"},
      {"rating", "int"},
      {"comment", "Optional[str]", "None"},
      {"tags", "Optional[List[str]]", "None"},
      {"prompt", "Optional[str]", "None"},
      {"response", "Optional[str]", "None"},
      {"tenant_id", "Optional[str]", "None"}},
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
     call_endpoint,
     &kCreate},
    {"list",
     {{"self"},
      {"tenant_id", "Optional[str]", "None"},
      {"limit", "int", "100"},
      {"offset", "int", "0"},
      {"rating", "Optional[int]", "None"},
      {"start_date", "Optional[datetime]", "None"},
      {"end_date", "Optional[datetime]", "None"},
      {"tags", "Optional[List[str]]", "None"}},
     "List[Feedback]",
     "List feedback, newest first, filtered by rating, time span and tags.\n\n"
     "Returns:\n"
     "    A list of Feedback records.",
     call_endpoint,
     &kList},
    {"get",
     {{"self"}, {"feedback_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "Feedback",
     "Get one feedback entry.",
     call_endpoint,
     &kGet},
    {"delete",
     {{"self"}, {"feedback_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "bool",
     "Delete one feedback entry.\n\nReturns:\n    True once the service has accepted the "
     "deletion.",
     call_endpoint,
     &kDelete},
    {"stats",
     {{"self"},
      {"tenant_id", "Optional[str]", "None"},
      {"start_date", "Optional[datetime]", "None"},
      {"end_date", "Optional[datetime]", "None"}},
     "FeedbackStats",
     "Get statistics over the feedback, optionally within a time span.",
     call_endpoint,
     &kStats},
    {"export",
     {{"self"},
      {"tenant_id", "Optional[str]", "None"},
      {"format", "str", "'jsonl'"},
      {"rating", "Optional[int]", "None"}},
     "str",
     "Export feedback as text.\n\n"
     "Args:\n"
     "    tenant_id: Tenant whose feedback is exported.\n"
     "    format: \"jsonl\" (JSON lines) or \"csv\".\n"
     "    rating: Only feedback with this rating.\n\n"
     "Returns:\n"
     "    The exported text, as the service sent it.",
     call_endpoint,
     &kExport},
};

} // namespace

// The imports run before the class is built, so that the names in the signatures and in the
// endpoint tables can be found in this module's globals.
void exec_feedback(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  // Feedback and FeedbackStats appear as return types and as result records. FeedbackCreate
  // appears in no signature; it is here for the request body that kCreate names.
  loader.from_package(globals, "trelvane_sdk.models",
                      {"Feedback", "FeedbackCreate", "FeedbackStats"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"InvalidRequestError"});
  // Gathers one member per table row, in table order, so a new method needs just its Endpoint and
  // a row in kMethods.
  std::vector<interop::Member> methods;
  for (const interop::FunctionSpec& spec : kMethods)
    methods.push_back(interop::method(spec));
  build_manager(globals, "FeedbackManager", "Feedback collection: client.feedback.",
                std::move(methods));
}

} // namespace trelvane
