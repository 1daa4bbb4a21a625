// trelvane_sdk.tenants: tenant (organization) management.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

// The arguments are numbered as the methods below declare them, `self` being 0.
const Endpoint kList = {.method = "GET",
                        .path = {"/tenants"},
                        .query = {{"limit", 1}, {"offset", 2}, {"is_active", 3, When::kNotNone}},
                        .result = Result::kRecords,
                        .record = "Tenant",
                        .list_key = "tenants"};
// A path mixes fixed text with argument numbers: for get("acme"), argument 1 completes it to
// /tenants/acme.
const Endpoint kGet = {
    .method = "GET", .path = {"/tenants/", 1}, .result = Result::kRecord, .record = "Tenant"};
// The numbers follow the parameter order of "create" in kMethods: name 1, slug 2, plan 3, metadata
// 4. Inserting a parameter there shifts the later ones, and the numbers here must move with them.
const Endpoint kCreate = {
    .method = "POST",
    .path = {"/tenants"},
    .body = {{"name", 1}, {"slug", 2}, {"plan", 3}, {"metadata", 4, When::kAlways, As::kOrNewDict}},
    .body_record = "TenantCreate",
    .result = Result::kRecord,
    .record = "Tenant"};
// The body starts at argument 2 because argument 1, the tenant_id, goes into the path. Unlike in
// kCreate, metadata is not marked kOrNewDict: here None means that the field was not given.
const Endpoint kUpdate = {.method = "PATCH",
                          .path = {"/tenants/", 1},
                          .body = {{"name", 2}, {"plan", 3}, {"is_active", 4}, {"metadata", 5}},
                          .body_record = "TenantUpdate",
                          .result = Result::kRecord,
                          .record = "Tenant"};
const Endpoint kDelete = {.method = "DELETE", .path = {"/tenants/", 1}, .result = Result::kTrue};
// No result kind is named here or in kRegenerate, so the Endpoint's default applies; both methods
// are documented as returning the service's answer as a dict.
const Endpoint kUsage = {.method = "GET", .path = {"/tenants/", 1, "/usage"}};
const Endpoint kRegenerate = {.method = "POST", .path = {"/tenants/", 1, "/regenerate-key"}};

// Each row joins a Python signature to its handler and the Endpoint the handler works from. Rows
// hold the Endpoint's address, so those tables must outlive the methods, which their namespace
// scope ensures. Defaults are written as Python source text: "'free'" is a string, while "None"
// and "100" are not.
const interop::FunctionSpec kMethods[] = {
    {"list",
     {{"self"},
      {"limit", "int", "100"},
      {"offset", "int", "0"},
      {"is_active", "Optional[bool]", "None"}},
     "List[Tenant]",
     "List tenants.\n\n"
     "Args:\n"
     "    limit: Maximum number of tenants to return.\n"
     "    offset: Number of tenants to skip.\n"
     "    is_active: Only active (True) or inactive (False) tenants.\n\n"
     "Returns:\n"
     "    A list of Tenant records.",
     call_endpoint,
     &kList},
    {"get",
     {{"self"}, {"tenant_id", "str"}},
     "Tenant",
     "Get one tenant.\n\nRaises:\n    NotFoundError: No tenant has this ID.",
     call_endpoint,
     &kGet},
    {"create",
     {{"self"},
      {"name", "str"},
      {"slug", "Optional[str]", "None"},
      {"plan", "str", "'free'"},
      {"metadata", "Optional[Dict[str, Any]]", "None"}},
     "Tenant",
     "Create a tenant.\n\n"
     "Args:\n"
     "    name: Display name, 1 to 255 characters.\n"
     "    slug: URL-safe identifier; the service chooses one when it is not given.\n"
     "    plan: Subscription plan.\n"
     "    metadata: Further data to keep with the tenant.\n\n"
     "Returns:\n"
     "    The created Tenant.",
     call_endpoint,
     &kCreate},
    {"update",
     {{"self"},
      {"tenant_id", "str"},
      {"name", "Optional[str]", "None"},
      {"plan", "Optional[str]", "None"},
      {"is_active", "Optional[bool]", "None"},
      {"metadata", "Optional[Dict[str, Any]]", "None"}},
     "Tenant",
     "Update a tenant; only the fields given (not None) change.\n\n"
     "Returns:\n"
     "    The updated Tenant.",
     call_endpoint,
     &kUpdate},
    {"delete",
     {{"self"}, {"tenant_id", "str"}},
     "bool",
     "Delete a tenant.\n\nReturns:\n    True once the service has accepted the deletion.",
     call_endpoint,
     &kDelete},
    {"get_usage",
     {{"self"}, {"tenant_id", "str"}},
     "Dict[str, Any]",
     "Get a tenant's usage statistics, as the service reports them.",
     call_endpoint,
     &kUsage},
    {"regenerate_api_key",
     {{"self"}, {"tenant_id", "str"}},
     "Dict[str, str]",
     "Replace a tenant's API key by a new one.\n\n"
     "Returns:\n"
     "    The service's answer, which holds the new key.",
     call_endpoint,
     &kRegenerate},
};

} // namespace

void exec_tenants(interop::Loader& loader, py::handle globals) {
  // These are the typing names that the annotations in kMethods use, such as Optional[bool] and
  // List[Tenant].
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  // The Endpoint tables refer to their record classes only by name, as in "Tenant" or
  // "TenantUpdate". A record named in a table therefore has to be imported here too.
  loader.from_package(globals, "trelvane_sdk.models", {"Tenant", "TenantCreate", "TenantUpdate"});
  loader.from_package(globals, "trelvane_sdk.exceptions", {"NotFoundError", "InvalidRequestError"});
  std::vector<interop::Member> methods;
  for (const interop::FunctionSpec& spec : kMethods)
    methods.push_back(interop::method(spec));
  // The vector is handed over and must not be used after this call. The class is built last, once
  // the names that its methods rely on are in the globals.
  build_manager(globals, "TenantManager", "Tenant management: client.tenants.", std::move(methods));
}

} // namespace trelvane
