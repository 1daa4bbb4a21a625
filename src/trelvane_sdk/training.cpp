// trelvane_sdk.training: fine-tuning jobs and their training datasets.
#include "trelvane_sdk/common.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {

void exec_training(interop::Loader& loader, py::handle globals) {
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  loader.from_package(globals, "trelvane_sdk.models",
                      {"TrainingJob", "TrainingJobCreate", "Dataset", "DatasetCreate"});
  loader.from_package(globals, "trelvane_sdk.exceptions",
                      {"TrainingError", "TrainingJobNotFoundError"});
  build_manager(globals, "TrainingManager", "Training jobs and datasets: client.training.", {});
}

}  // namespace trelvane
