// trelvane_sdk.chat: chat completions, answered whole or streamed.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

py::object chat_init(const Call& call) {
  py::object completions = interop::call(call.global(IOP_ID("ChatCompletions")), {call[1]});
  interop::setattr(call[0], IOP_ID("completions"), completions);
  return py::none();
}

const interop::FunctionSpec kChatInit = {
    "__init__", {{"self"}, {"client", "'TrelvaneClient'"}}, nullptr,
    "Build the completions namespace on the client.", chat_init};

}  // namespace

void exec_chat(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing",
                             {"Any", "Dict", "Generator", "List", "Optional", "Union"});
  interop::Loader::import_module(globals, "json");
  loader.from_package(globals, "trelvane_sdk.models",
                      {"ChatMessage", "ChatCompletion", "ChatCompletionChoice",
                       "ChatCompletionUsage", "ChatCompletionChunk"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"InvalidRequestError"});

  build_manager(globals, "ChatCompletions", "Chat completions: client.chat.completions.", {});
  interop::build_class({"Chat", "The chat namespace: client.chat.", {interop::method(kChatInit)}},
                       globals, reinterpret_cast<PyObject*>(&PyType_Type), py::tuple());
}

}  // namespace trelvane
