// The package entry: PyInit_trelvane_sdk and what importing the package does.
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

// Becomes `__all__` at the end of package_entry. Apart from `__version__`, which is set directly,
// each name here is also bound by one of the take calls. A name listed but never bound would make
// `from trelvane_sdk import *` raise AttributeError.
const char* const kAll[] = {
    "Trelvane",
    "TrelvaneClient",
    "ChatCompletions",
    "ChatCompletion",
    "ChatMessage",
    "TenantManager",
    "Tenant",
    "FeedbackManager",
    "Feedback",
    "TrainingManager",
    "TrainingJob",
    "TrelvaneError",
    "AuthenticationError",
    "RateLimitError",
    "InvalidRequestError",
    "__version__",
};

void take(interop::Loader& loader, py::handle package, const char* module,
          std::initializer_list<interop::Imported> names) {
  // PyModule_GetDict returns a borrowed reference, so a plain handle is enough while the package
  // is alive.
  py::handle globals = PyModule_GetDict(package.ptr());
  loader.from_package(globals, module, names);
}

void package_entry(py::handle package) {
  interop::setattr(package, IOP_ID("__version__"), py::str("1.0.0"));
  interop::setattr(package, IOP_ID("__author__"), py::str("Dovrenti Team"));
  interop::setattr(package, IOP_ID("__email__"), py::str("sdk@trelvane.ai"));

  // Each row ties a module's full name to its help text and the function that fills it. The take
  // calls below, and the from_package calls inside the modules, must spell the names as they stand
  // here.
  interop::Loader loader(
      package,
      {
          {"trelvane_sdk.models", "Data models for the Trelvane API's requests and responses.",
           exec_models},
          {"trelvane_sdk.exceptions", "Exception classes of the Trelvane SDK.", exec_exceptions},
          {"trelvane_sdk.chat", "Chat completions, answered whole or streamed.", exec_chat},
          {"trelvane_sdk.tenants", "Tenant (organization) management.", exec_tenants},
          {"trelvane_sdk.feedback", "Collection and export of user feedback.", exec_feedback},
          {"trelvane_sdk.training", "Fine-tuning jobs and their training datasets.", exec_training},
          {"trelvane_sdk.client",
           "The Trelvane client: configuration, HTTP session and "
           "requests.",
           exec_client},
      });

  take(loader, package, "trelvane_sdk.client", {"Trelvane", "TrelvaneClient"});
  take(loader, package, "trelvane_sdk.chat", {"ChatCompletions", "ChatCompletion", "ChatMessage"});
  take(loader, package, "trelvane_sdk.tenants", {"TenantManager", "Tenant"});
  take(loader, package, "trelvane_sdk.feedback", {"FeedbackManager", "Feedback"});
  take(loader, package, "trelvane_sdk.training", {"TrainingManager", "TrainingJob"});
  take(loader, package, "trelvane_sdk.exceptions",
       {"TrelvaneError", "AuthenticationError", "RateLimitError", "InvalidRequestError"});

  py::object all = interop::new_list();
  for (const char* name : kAll)
    interop::list_append(all, py::str(name));
  // Set after the names have been bound, so an import that fails earlier leaves no `__all__`
  // behind.
  interop::setattr(package, IOP_ID("__all__"), all);
}

// The package runs only in the main interpreter.  Its dependencies hold
// process-wide state (pydantic-core loads in one interpreter only, and the
// first one to load it keeps it), and so do pybind11's internals, the
// interned names and the captured host objects, which all belong to the
// interpreter that built them.  A sub-interpreter is therefore refused before
// anything is imported or built: only the C API runs on this path, so that a
// refused import leaves nothing behind for the main interpreter's own import.
bool refused_here(PyObject* package) {
  if (PyInterpreterState_Get() == PyInterpreterState_Main())
    return false;
  // Refused with whatever error stops the refusal's own making, if one does.
  PyObject* name = PyModule_GetNameObject(package);
  if (name == nullptr)
    return true;
  PyObject* message = PyUnicode_FromFormat(
      "%U runs only in the main interpreter: it cannot be imported in a sub-interpreter", name);
  if (message != nullptr) {
    PyErr_SetImportError(message, name, nullptr);
    Py_DECREF(message);
  }
  Py_DECREF(name);
  return true;
}

int exec_package(PyObject* package) {
  // Legacy sub-interpreters (Py_NewInterpreter) do not read the slot below, so
  // the check is made here, first, on every version.
  if (refused_here(package))
    return -1;
  return interop::guarded_status([&] { package_entry(package); });
}

PyModuleDef_Slot package_slots[] = {
#if PY_VERSION_HEX >= 0x030C0000
    // Read by the import system of an interpreter that checks its extensions
    // (an isolated one); the GIL slot of 3.13 keeps its default: the package
    // needs the GIL.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {Py_mod_exec, reinterpret_cast<void*>(exec_package)},
    {0, nullptr},
};

// Must have static storage, because the interpreter keeps using the definition after the init
// function returns. The 0 is the module state size: no per-module state, and multi-phase
// initialization rejects a negative size.
PyModuleDef package_def = {
    PyModuleDef_HEAD_INIT,
    "trelvane_sdk",
    nullptr, // the package has no help text
    0,
    nullptr,
    package_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace
} // namespace trelvane

PyMODINIT_FUNC PyInit_trelvane_sdk() {
  // Returns the definition, not a finished module: the interpreter creates the module from it and
  // then runs the Py_mod_exec slot.
  return PyModuleDef_Init(&trelvane::package_def);
}
