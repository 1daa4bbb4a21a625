// trelvane_sdk.feedback: collection and export of user feedback.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {

void exec_feedback(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  loader.from_package(globals, "trelvane_sdk.models", {"Feedback", "FeedbackCreate", "FeedbackStats"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"InvalidRequestError"});
  build_manager(globals, "FeedbackManager", "Feedback collection: client.feedback.", {});
}

}  // namespace trelvane
