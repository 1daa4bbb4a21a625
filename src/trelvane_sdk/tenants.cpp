// trelvane_sdk.tenants: tenant (organization) management.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {

void exec_tenants(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  loader.from_package(globals, "trelvane_sdk.models", {"Tenant", "TenantCreate", "TenantUpdate"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"NotFoundError", "InvalidRequestError"});
  build_manager(globals, "TenantManager", "Tenant management: client.tenants.", {});
}

}  // namespace trelvane
