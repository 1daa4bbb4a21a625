// The library's modules: each fills its namespace when it loads.
#pragma once

#include "interop/module_loader.h"

namespace trelvane {

void exec_models(interop::Loader& loader, py::handle globals);
void exec_exceptions(interop::Loader& loader, py::handle globals);
void exec_chat(interop::Loader& loader, py::handle globals);
void exec_tenants(interop::Loader& loader, py::handle globals);
void exec_feedback(interop::Loader& loader, py::handle globals);
void exec_training(interop::Loader& loader, py::handle globals);
void exec_client(interop::Loader& loader, py::handle globals);

} // namespace trelvane
