// trelvane_sdk.training: fine-tuning jobs and their training datasets.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

using interop::Call;

// create(self, training_type, ...): the type is one of the three, by the
// host's equality, or nothing is built or sent.
void check_training_type(const Call& call) {
  // call[1] is training_type, self being 0. The comparison is exact for strings: "sft" passes,
  // "SFT" does not. A new type must be added here as well as in the help text of "create".
  if (!is_one_of(call[1], {py::str("sft"), py::str("dpo"), py::str("lora")})) {
    // TrainingError is named, not referenced directly, and exec_training imports it into the
    // module's globals. For "abc" the message reads "Invalid training type: abc". The %U
    // conversion needs a real str object, so the argument is formatted first and can be of another
    // type. PyUnicode_FromFormat returns a new reference, which steal takes over.
    refuse(call, IOP_ID("TrainingError"),
           interop::steal(
               PyUnicode_FromFormat("Invalid training type: %U", interop::format(call[1]).ptr())));
  }
}

// The arguments are numbered as the methods below declare them, `self` being 0.
const Endpoint kCreate = {.method = "POST",
                          .path = {"/training/jobs"},
                          .tenant = 7,
                          .check = check_training_type,
                          .body = {{"training_type", 1},
                                   {"base_model", 2},
                                   {"dataset_id", 3},
                                   {"config", 4, When::kAlways, As::kOrNewDict},
                                   {"num_gpus", 5},
                                   {"priority", 6}},
                          .body_record = "TrainingJobCreate",
                          .result = Result::kRecord,
                          .record = "TrainingJob"};
// `.tenant` is an argument number, not a tenant: tenant_id is argument 2 here because job_id comes
// first. Its position differs between methods, from 1 in kList to 7 in kCreate.
const Endpoint kGet = {.method = "GET",
                       .path = {"/training/jobs/", 1},
                       .tenant = 2,
                       .result = Result::kRecord,
                       .record = "TrainingJob"};
// The query order is independent of the parameter order, so the numbers are not ascending:
// tenant_id is 1, status 2, training_type 3, limit 4 and offset 5. The two filters are sent only
// when true, which their default None is not.
const Endpoint kList = {.method = "GET",
                        .path = {"/training/jobs"},
                        .tenant = 1,
                        .query = {{"limit", 4},
                                  {"offset", 5},
                                  {"status", 2, When::kTrue},
                                  {"training_type", 3, When::kTrue}},
                        .result = Result::kRecords,
                        .record = "TrainingJob",
                        .list_key = "jobs"};
// cancel("j1") posts to /training/jobs/j1/cancel. The reason is left out of the body when it is
// None.
const Endpoint kCancel = {.method = "POST",
                          .path = {"/training/jobs/", 1, "/cancel"},
                          .tenant = 3,
                          .body = {{"reason", 2, When::kTrue}},
                          .path_first = true,
                          .result = Result::kRecord,
                          .record = "TrainingJob"};
// tail is argument 3, since tenant_id comes before it: get_logs("j1", None, 20) requests
// /training/jobs/j1/logs with tail 20.
const Endpoint kLogs = {.method = "GET",
                        .path = {"/training/jobs/", 1, "/logs"},
                        .tenant = 2,
                        .query = {{"tail", 3}},
                        .path_first = true,
                        .result = Result::kLogs};
const Endpoint kMetrics = {
    .method = "GET", .path = {"/training/jobs/", 1, "/metrics"}, .tenant = 2};
const Endpoint kCreateDataset = {.method = "POST",
                                 .path = {"/datasets"},
                                 .tenant = 4,
                                 .body = {{"name", 1}, {"description", 2}, {"dataset_type", 3}},
                                 .body_record = "DatasetCreate",
                                 .result = Result::kRecord,
                                 .record = "Dataset"};
// The service's key "type" is filled from the parameter called dataset_type, argument 2. The keys
// in these tables are names sent to the service and need not match the Python parameters.
const Endpoint kListDatasets = {.method = "GET",
                                .path = {"/datasets"},
                                .tenant = 1,
                                .query = {{"limit", 3}, {"offset", 4}, {"type", 2, When::kTrue}},
                                .result = Result::kRecords,
                                .record = "Dataset",
                                .list_key = "datasets"};
const Endpoint kGetDataset = {.method = "GET",
                              .path = {"/datasets/", 1},
                              .tenant = 2,
                              .result = Result::kRecord,
                              .record = "Dataset"};
const Endpoint kDeleteDataset = {
    .method = "DELETE", .path = {"/datasets/", 1}, .tenant = 2, .result = Result::kTrue};
// Read by upload_dataset itself and not through call_endpoint, because this request carries an
// open file in place of a body built from arguments.
const Endpoint kUpload = {.method = "POST",
                          .path = {"/datasets/", 1, "/upload"},
                          .tenant = 3,
                          .result = Result::kRecord,
                          .record = "Dataset"};
// The parameter dataset_name is sent as "name", and argument 2 is the tenant, so the body takes 1,
// 3 and 4. For generate_from_feedback("good", None, 4) it holds name "good", min_rating 4 and
// dataset_type "sft".
const Endpoint kGenerate = {.method = "POST",
                            .path = {"/datasets/from-feedback"},
                            .tenant = 2,
                            .body = {{"name", 1}, {"min_rating", 3}, {"dataset_type", 4}},
                            .path_first = true,
                            .result = Result::kRecord,
                            .record = "Dataset"};

// upload_dataset(self, dataset_id, file_path, tenant_id): the file is opened
// once the path stands, and closed (by its own context exit) as soon as the
// request returns or raises.
py::object upload_dataset(const Call& call) {
  py::object path = endpoint_path(call, kUpload);
  // Binary mode sends the bytes as stored, without decoding or newline translation. A file that
  // cannot be opened raises here, before the try block, so there is nothing to close.
  py::object file = interop::call(call.global(IOP_ID("open")), {call[2], py::str("rb")});
  // Like a with statement, this looks up the special methods on the type and not on the instance,
  // which is why file is passed explicitly as their first argument below. The borrowed type
  // pointer stays valid because file holds its type.
  py::handle file_type = reinterpret_cast<PyObject*>(Py_TYPE(file.ptr()));
  // Fetched before `__enter__` is called, so an object without `__exit__` fails before it has been
  // entered.
  py::object exit = interop::getattr(file_type, IOP_ID("__exit__"));
  // Stays outside the try block: when `__enter__` raises, `__exit__` must not be called.
  py::object opened = interop::call(interop::getattr(file_type, IOP_ID("__enter__")), {file});
  py::object answer;
  try {
    py::object files = interop::new_dict();
    // What gets sent is the value `__enter__` returned, as the target of a with statement would
    // be. For an ordinary file that is the file itself.
    interop::dict_set(files, IOP_ID("file"), opened);
    py::object client = interop::getattr(call[0], IOP_ID("_client"));
    // The keyword names belong to the last three values, so this is client._request(method=...,
    // path=..., files=...), with client as self. Changing the order of the values means changing
    // the names alike.
    answer = interop::call_method(IOP_ID("_request"), {client, kUpload.method.get(), path, files},
                                  IOP_KWNAMES("method", "path", "files"));
  } catch (py::error_already_set& error) {
    // An error raised by native code alone carries no traceback: the exit
    // then sees None, as a with statement would pass it.
    py::handle trace = error.trace();
    py::object traceback = trace ? interop::borrow(trace.ptr()) : py::none();
    try {
      // The result of the exit is not looked at, so the request's error goes on to the caller even
      // if the exit returns a true value.
      interop::call(exit, {file, error.type(), error.value(), traceback});
    } catch (py::error_already_set& exit_error) {
      // A failing exit replaces the request's error, which becomes its context.
      if (!exit_error.value().is(error.value())) {
        // Skipped when the exit raised the very same error object, since an exception must not
        // become its own context. PyException_SetContext steals a reference to the context, while
        // error still owns its own, hence the new reference.
        PyException_SetContext(exit_error.value().ptr(), Py_NewRef(error.value().ptr()));
      }
      // Rethrows the exit's error, the one being handled in this inner block; the throw after it
      // rethrows the request's error and is reached only when the exit succeeded.
      throw;
    }
    throw;
  }
  // The path without an error: three None values tell the exit that nothing was raised. It stands
  // after the try block so that an exit failing here is not called a second time by the handler.
  interop::call(exit, {file, py::none(), py::none(), py::none()});
  // By now the file is closed, so an answer that cannot be turned into a record does not leave it
  // open. Dataset comes from the module's globals, where exec_training puts it.
  return build_record(call.global(IOP_ID("Dataset")), answer);
}

// The position of a parameter in its row is the number that the Endpoint tables use. In "create",
// training_type is 1, priority 6 and tenant_id 7, which matches `.tenant = 7` in kCreate.
// Reordering parameters without renumbering would send values under the wrong keys. The
// "upload_dataset" row names its own function and no Endpoint, since that function refers to
// kUpload directly.
const interop::FunctionSpec kMethods[] = {
    {"create",
     {{"self"},
      {"training_type", "str"},
      {"base_model", "str", "'meta-llama/Llama-3.1-8B-Instruct'"},
      {"dataset_id", "Optional[str]", "None"},
      {"config", "Optional[Dict[str, Any]]", "None"},
      {"num_gpus", "int", "8"},
      {"priority", "str", "'normal'"},
      {"tenant_id", "Optional[str]", "None"}},
     "TrainingJob",
     "Start a fine-tuning job.\n\n"
     "Args:\n"
     "    training_type: \"sft\", \"dpo\" or \"lora\".\n"
     "    base_model: The model to fine-tune.\n"
     "    dataset_id: The dataset to learn from; without one the service collects\n"
     "        training data from feedback.\n"
     "    config: Training configuration overrides.\n"
     "    num_gpus: Number of GPUs, 1 to 64.\n"
     "    priority: \"low\", \"normal\" or \"high\".\n"
     "    tenant_id: Tenant that owns the job.\n\n"
     "Returns:\n"
     "    The created TrainingJob.\n\n"
     "Raises:\n"
     "    TrainingError: The training type is not one of the three.",
     call_endpoint,
     &kCreate},
    {"get",
     {{"self"}, {"job_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "TrainingJob",
     "Get one training job.",
     call_endpoint,
     &kGet},
    {"list",
     {{"self"},
      {"tenant_id", "Optional[str]", "None"},
      {"status", "Optional[str]", "None"},
      {"training_type", "Optional[str]", "None"},
      {"limit", "int", "100"},
      {"offset", "int", "0"}},
     "List[TrainingJob]",
     "List training jobs, optionally by status (\"pending\", \"running\", \"completed\",\n"
     "\"failed\", \"cancelled\") and training type.",
     call_endpoint,
     &kList},
    {"cancel",
     {{"self"},
      {"job_id", "str"},
      {"reason", "Optional[str]", "None"},
      {"tenant_id", "Optional[str]", "None"}},
     "TrainingJob",
     "Cancel a training job.\n\nReturns:\n    The job as the service reports it "
     "afterwards.",
     call_endpoint,
     &kCancel},
    {"get_logs",
     {{"self"}, {"job_id", "str"}, {"tenant_id", "Optional[str]", "None"}, {"tail", "int", "100"}},
     "str",
     "Get the last `tail` lines of a job's log.",
     call_endpoint,
     &kLogs},
    {"get_metrics",
     {{"self"}, {"job_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "Dict[str, Any]",
     "Get a job's training metrics, as the service reports them.",
     call_endpoint,
     &kMetrics},
    {"create_dataset",
     {{"self"},
      {"name", "str"},
      {"description", "Optional[str]", "None"},
      {"dataset_type", "str", "'sft'"},
      {"tenant_id", "Optional[str]", "None"}},
     "Dataset",
     "Create an empty training dataset.\n\n"
     "Args:\n"
     "    name: Name, 1 to 255 characters.\n"
     "    description: What the dataset holds.\n"
     "    dataset_type: \"sft\", \"dpo\" or \"preference\".\n"
     "    tenant_id: Tenant that owns the dataset.",
     call_endpoint,
     &kCreateDataset},
    {"list_datasets",
     {{"self"},
      {"tenant_id", "Optional[str]", "None"},
      {"dataset_type", "Optional[str]", "None"},
      {"limit", "int", "100"},
      {"offset", "int", "0"}},
     "List[Dataset]",
     "List training datasets, optionally of one type.",
     call_endpoint,
     &kListDatasets},
    {"get_dataset",
     {{"self"}, {"dataset_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "Dataset",
     "Get one training dataset.",
     call_endpoint,
     &kGetDataset},
    {"delete_dataset",
     {{"self"}, {"dataset_id", "str"}, {"tenant_id", "Optional[str]", "None"}},
     "bool",
     "Delete a training dataset.\n\nReturns:\n    True once the service has accepted the "
     "deletion.",
     call_endpoint,
     &kDeleteDataset},
    {"upload_dataset",
     {{"self"},
      {"dataset_id", "str"},
      {"file_path", "str"},
      {"tenant_id", "Optional[str]", "None"}},
     "Dataset",
     "Upload a file of training examples (JSON lines) into a dataset.\n\n"
     "Args:\n"
     "    dataset_id: The dataset that receives the examples.\n"
     "    file_path: Path of the local file to send.\n"
     "    tenant_id: Tenant that owns the dataset.\n\n"
     "Returns:\n"
     "    The Dataset as the service reports it afterwards.",
     upload_dataset},
    {"generate_from_feedback",
     {{"self"},
      {"dataset_name", "str"},
      {"tenant_id", "Optional[str]", "None"},
      {"min_rating", "int", "1"},
      {"dataset_type", "str", "'sft'"}},
     "Dataset",
     "Build a dataset from collected feedback.\n\n"
     "Args:\n"
     "    dataset_name: Name of the new dataset.\n"
     "    tenant_id: Tenant whose feedback is used.\n"
     "    min_rating: Lowest rating of the feedback taken.\n"
     "    dataset_type: \"sft\" or \"dpo\".",
     call_endpoint,
     &kGenerate},
};

} // namespace

// Fills the module's globals first and builds the manager class from kMethods last. The methods
// find their record and exception classes in these globals by name.
void exec_training(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  // Dataset serves two users: the Endpoint tables that name it as their record, and
  // upload_dataset, which fetches it from the globals itself. The two Create classes are the body
  // records of kCreate and kCreateDataset.
  loader.from_package(globals, "trelvane_sdk.models",
                      {"TrainingJob", "TrainingJobCreate", "Dataset", "DatasetCreate"});
  // TrainingError must be present for check_training_type, which looks it up by name when it
  // refuses a type.
  loader.from_package(globals, "trelvane_sdk.exceptions",
                      {"TrainingError", "TrainingJobNotFoundError"});
  std::vector<interop::Member> methods;
  // Taken by reference, so the method is built from the static row itself and not from a copy that
  // ends with the iteration.
  for (const interop::FunctionSpec& spec : kMethods)
    methods.push_back(interop::method(spec));
  build_manager(globals, "TrainingManager", "Training jobs and datasets: client.training.",
                std::move(methods));
}

} // namespace trelvane
