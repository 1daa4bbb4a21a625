// trelvane_sdk.models: the request and answer records of the API.
//
// Each record is declared as a table of fields, in the order the API gives
// them, and one loop hands every table to pydantic's own class machinery.
#include <vector>

#include "interop/class_builder.h"
#include "interop/expr.h"
#include "trelvane_sdk/modules.h"

namespace trelvane {
namespace {

// One field declaration.  Without `field`, a field with a `value` is a plain
// default and one without is required.  With `field`, the declaration is a
// call of Field: `value` as its first argument by position (the required
// marker "..." or a default), or the keywords `default` / `default_factory`.
struct FieldDecl {
  // Used twice under the same spelling: as the key in the annotations and, when there is a default
  // or a Field call, as the key in the class namespace.
  const char* name;
  // An expression evaluated in the module's namespace while the class is being built. It may name
  // an imported type or a record from an earlier row, as "List[ChatCompletionChoice]" does, but
  // not a record from a later one.
  const char* type;
  // Also an expression, so a text default needs inner quotes: "'free'" gives the text free, while
  // a bare word would be looked up as a name. Null means that nothing was declared, which differs
  // from "None", a real default that makes the field optional.
  const char* value = nullptr;
  // Must be set for the members below to have any effect; a plain declaration looks only at
  // `value`.
  bool field = false;
  // Goes to Field by keyword where `value` goes by position. Both fill the same parameter of
  // Field, so a declaration uses one of them at most.
  const char* keyword_default = nullptr;
  // An expression for something callable, not for its result: "dict" names the type, and pydantic
  // calls it for each new instance that lacks the field.
  const char* default_factory = nullptr;
  // Bounds are inclusive and written as expressions. A rating with "-1" here and "1" in `le`
  // accepts -1, 0 and 1 and refuses 2.
  const char* ge = nullptr;
  const char* le = nullptr;
  // Lengths are inclusive too: with "1" and "255" an empty name is refused and one of 255
  // characters is accepted.
  const char* min_length = nullptr;
  const char* max_length = nullptr;
  // Plain prose and the one Field argument that is never evaluated, so it is written without inner
  // quotes.
  const char* description = nullptr;
};

// One record class as data. Rows are built from first to last and each class becomes visible to
// the rows after it, so a record used in another's annotations has to stand above it: ChatMessage,
// then ChatCompletionChoice, then ChatCompletion.
struct RecordDecl {
  const char* name;
  const char* doc;
  // The order here becomes the order of the annotations, from which pydantic takes the field order
  // of the model and so of its dumps. Required fields may follow ones with defaults, as `created`
  // follows `object`, because pydantic's constructor takes keywords.
  std::vector<FieldDecl> fields;
};

// clang-format off
const RecordDecl kRecords[] = {
    {"ChatMessage", "A single chat message.", {
        {.name = "role", .type = "str", .value = "...", .field = true,
         .description = "Role: 'system', 'user', or 'assistant'"},
        {.name = "content", .type = "str", .value = "...", .field = true,
         .description = "Message content"},
        {.name = "name", .type = "Optional[str]", .value = "None", .field = true,
         .description = "Optional name for the message author"},
    }},
    {"ChatCompletionChoice", "A single completion choice.", {
        {.name = "index", .type = "int"},
        {.name = "message", .type = "ChatMessage"},
        {.name = "finish_reason", .type = "Optional[str]", .value = "None"},
    }},
    {"ChatCompletionUsage", "Token usage statistics.", {
        {.name = "prompt_tokens", .type = "int"},
        {.name = "completion_tokens", .type = "int"},
        {.name = "total_tokens", .type = "int"},
    }},
    {"ChatCompletion", "Chat completion response.", {
        {.name = "id", .type = "str"},
        {.name = "object", .type = "str", .value = "'chat.completion'"},
        {.name = "created", .type = "int"},
        {.name = "model", .type = "str"},
        {.name = "choices", .type = "List[ChatCompletionChoice]"},
        {.name = "usage", .type = "Optional[ChatCompletionUsage]", .value = "None"},
        {.name = "rerank_tier", .type = "Optional[str]", .value = "None"},
        {.name = "quantum_enhanced", .type = "bool", .value = "False"},
    }},
    {"ChatCompletionChunk", "Streaming chat completion chunk.", {
        {.name = "id", .type = "str"},
        {.name = "object", .type = "str", .value = "'chat.completion.chunk'"},
        {.name = "created", .type = "int"},
        {.name = "model", .type = "str"},
        {.name = "choices", .type = "List[Dict[str, Any]]"},
    }},
    {"Tenant", "Tenant (organization) information.", {
        {.name = "id", .type = "str"},
        {.name = "name", .type = "str"},
        {.name = "slug", .type = "str"},
        {.name = "plan", .type = "str", .value = "'free'"},
        {.name = "is_active", .type = "bool", .value = "True"},
        {.name = "created_at", .type = "datetime"},
        {.name = "updated_at", .type = "Optional[datetime]", .value = "None"},
        {.name = "monthly_tokens_limit", .type = "Optional[int]", .value = "None"},
        {.name = "monthly_tokens_used", .type = "int", .value = "0"},
        {.name = "monthly_requests_limit", .type = "Optional[int]", .value = "None"},
        {.name = "monthly_requests_used", .type = "int", .value = "0"},
        {.name = "features", .type = "List[str]", .value = "[]"},
        {.name = "metadata", .type = "Dict[str, Any]", .value = "{}"},
    }},
    {"TenantCreate", "Request to create a tenant.", {
        {.name = "name", .type = "str", .value = "...", .field = true,
         .min_length = "1", .max_length = "255"},
        {.name = "slug", .type = "Optional[str]", .value = "None"},
        {.name = "plan", .type = "str", .value = "'free'"},
        {.name = "metadata", .type = "Dict[str, Any]", .value = "{}"},
    }},
    {"TenantUpdate", "Request to update a tenant.", {
        {.name = "name", .type = "Optional[str]", .value = "None"},
        {.name = "plan", .type = "Optional[str]", .value = "None"},
        {.name = "is_active", .type = "Optional[bool]", .value = "None"},
        {.name = "metadata", .type = "Optional[Dict[str, Any]]", .value = "None"},
    }},
    {"Feedback", "User feedback on a response.", {
        {.name = "id", .type = "str"},
        {.name = "tenant_id", .type = "str"},
        {.name = "request_id", .type = "str"},
        {.name = "rating", .type = "int", .value = "...", .field = true, .ge = "-1", .le = "1",
         .description = "-1=bad, 0=neutral, 1=good"},
        {.name = "comment", .type = "Optional[str]", .value = "None"},
        {.name = "tags", .type = "List[str]", .value = "[]"},
        {.name = "created_at", .type = "datetime"},
        {.name = "prompt", .type = "Optional[str]", .value = "None"},
        {.name = "response", .type = "Optional[str]", .value = "None"},
        {.name = "model", .type = "Optional[str]", .value = "None"},
    }},
    {"FeedbackCreate", "Request to create feedback.", {
        {.name = "request_id", .type = "str", .value = "...", .field = true,
         .description = "The request ID to provide feedback for"},
        {.name = "rating", .type = "int", .value = "...", .field = true, .ge = "-1", .le = "1",
         .description = "-1=bad, 0=neutral, 1=good"},
        {.name = "comment", .type = "Optional[str]", .value = "None"},
        {.name = "tags", .type = "List[str]", .value = "[]"},
        {.name = "prompt", .type = "Optional[str]", .value = "None"},
        {.name = "response", .type = "Optional[str]", .value = "None"},
    }},
    {"FeedbackStats", "Feedback statistics.", {
        {.name = "total_count", .type = "int"},
        {.name = "positive_count", .type = "int"},
        {.name = "negative_count", .type = "int"},
        {.name = "neutral_count", .type = "int"},
        {.name = "positive_rate", .type = "float"},
        {.name = "tags_distribution", .type = "Dict[str, int]", .value = "{}"},
    }},
    {"TrainingJob", "Training job information.", {
        {.name = "id", .type = "str"},
        {.name = "tenant_id", .type = "str"},
        {.name = "status", .type = "str", .value = "...", .field = true,
         .description = "Status: 'pending', 'running', 'completed', 'failed', 'cancelled'"},
        {.name = "training_type", .type = "str", .value = "...", .field = true,
         .description = "Type: 'sft', 'dpo', 'lora'"},
        {.name = "base_model", .type = "str"},
        {.name = "config", .type = "Dict[str, Any]", .value = "{}"},
        {.name = "progress", .type = "float", .value = "0.0"},
        {.name = "current_step", .type = "int", .value = "0"},
        {.name = "total_steps", .type = "int", .value = "0"},
        {.name = "current_epoch", .type = "int", .value = "0"},
        {.name = "total_epochs", .type = "int", .value = "0"},
        {.name = "metrics", .type = "Dict[str, Any]", .value = "{}"},
        {.name = "created_at", .type = "datetime"},
        {.name = "started_at", .type = "Optional[datetime]", .value = "None"},
        {.name = "completed_at", .type = "Optional[datetime]", .value = "None"},
        {.name = "output_model_id", .type = "Optional[str]", .value = "None"},
        {.name = "error_message", .type = "Optional[str]", .value = "None"},
    }},
    {"TrainingJobCreate", "Request to create a training job.", {
        {.name = "training_type", .type = "str", .value = "...", .field = true,
         .description = "Training type: 'sft', 'dpo', or 'lora'"},
        {.name = "base_model", .type = "str", .field = true,
         .keyword_default = "'meta-llama/Llama-3.1-8B-Instruct'",
         .description = "Base model to fine-tune"},
        {.name = "dataset_id", .type = "Optional[str]", .value = "None", .field = true,
         .description = "Dataset ID to use (or auto-collect from feedback)"},
        {.name = "config", .type = "Dict[str, Any]", .field = true, .default_factory = "dict",
         .description = "Training configuration overrides"},
        {.name = "num_gpus", .type = "int", .field = true, .keyword_default = "8", .ge = "1",
         .le = "64"},
        {.name = "priority", .type = "str", .field = true, .keyword_default = "'normal'",
         .description = "Priority: 'low', 'normal', 'high'"},
    }},
    {"TrainingJobCancel", "Request to cancel a training job.", {
        {.name = "reason", .type = "Optional[str]", .value = "None"},
    }},
    {"Dataset", "Training dataset.", {
        {.name = "id", .type = "str"},
        {.name = "tenant_id", .type = "str"},
        {.name = "name", .type = "str"},
        {.name = "description", .type = "Optional[str]", .value = "None"},
        {.name = "num_examples", .type = "int", .value = "0"},
        {.name = "size_bytes", .type = "int", .value = "0"},
        {.name = "dataset_type", .type = "str", .value = "...", .field = true,
         .description = "Type: 'sft', 'dpo', 'preference'"},
        {.name = "status", .type = "str", .value = "'ready'"},
        {.name = "created_at", .type = "datetime"},
        {.name = "updated_at", .type = "Optional[datetime]", .value = "None"},
    }},
    {"DatasetCreate", "Request to create a dataset.", {
        {.name = "name", .type = "str", .value = "...", .field = true,
         .min_length = "1", .max_length = "255"},
        {.name = "description", .type = "Optional[str]", .value = "None"},
        {.name = "dataset_type", .type = "str", .field = true, .keyword_default = "'sft'",
         .description = "Type: 'sft', 'dpo', 'preference'"},
    }},
    {"ModelInfo", "Available model information.", {
        {.name = "id", .type = "str"},
        {.name = "name", .type = "str"},
        {.name = "description", .type = "Optional[str]", .value = "None"},
        {.name = "context_length", .type = "int", .value = "4096"},
        {.name = "supports_streaming", .type = "bool", .value = "True"},
        {.name = "supports_functions", .type = "bool", .value = "False"},
        {.name = "supports_vision", .type = "bool", .value = "False"},
        {.name = "input_cost_per_1k", .type = "float", .value = "0.0"},
        {.name = "output_cost_per_1k", .type = "float", .value = "0.0"},
        {.name = "is_custom", .type = "bool", .value = "False"},
        {.name = "base_model", .type = "Optional[str]", .value = "None"},
    }},
    {"RerankTier", "Reranking tier information.", {
        {.name = "name", .type = "str"},
        {.name = "description", .type = "str"},
        {.name = "latency_ms", .type = "int"},
        {.name = "quality_score", .type = "float"},
    }},
    {"RerankResult", "Reranking result metadata.", {
        {.name = "tier_used", .type = "str"},
        {.name = "candidates_evaluated", .type = "int"},
        {.name = "best_index", .type = "int"},
        {.name = "scores", .type = "List[float]", .value = "[]"},
        {.name = "latency_ms", .type = "float"},
        {.name = "quantum_enhanced", .type = "bool", .value = "False"},
    }},
};
// clang-format on

// Field(<value>, default=..., default_factory=..., ge=..., le=..., min_length=...,
// max_length=..., description=...)
py::object field_info(const FieldDecl& decl, py::handle globals) {
  // Holds one positional argument or none. It starts as a list because the count depends on the
  // declaration, and becomes a tuple for the call.
  py::object args = interop::new_list();
  // The text "..." evaluates to Ellipsis, which pydantic reads as required; "None" evaluates to
  // None and makes the field optional with that default.
  if (decl.value != nullptr)
    interop::list_append(args, interop::evaluate(decl.value, {globals}));
  py::object kwargs = interop::new_dict();
  // Adds a keyword only when the declaration has an expression for it, so that Field applies its
  // own default for the rest. For `num_gpus` the outcome is Field(default=8, ge=1, le=64), with no
  // positional argument and no description.
  auto put = [&](const char* key, const char* expression) {
    if (expression != nullptr) {
      interop::dict_set(kwargs, interop::intern(key), interop::evaluate(expression, {globals}));
    }
  };
  put("default", decl.keyword_default);
  put("default_factory", decl.default_factory);
  put("ge", decl.ge);
  put("le", decl.le);
  put("min_length", decl.min_length);
  put("max_length", decl.max_length);
  // Kept out of `put` because the text is not an expression: evaluating "Message content" would be
  // a syntax error.
  if (decl.description != nullptr) {
    interop::dict_set(kwargs, IOP_ID("description"), py::str(decl.description));
  }
  // Found in the module's namespace, so exec_models must have imported it before the first record
  // is built.
  py::object field = interop::lookup_global(globals, IOP_ID("Field"));
  return interop::call_tuple(field, interop::steal(PyList_AsTuple(args.ptr())), kwargs);
}

// Does by hand what a class statement does: fills a namespace, calls the metaclass with the name,
// bases, namespace and class keywords, then binds the result in the module. Pydantic reads the
// annotations and defaults during the metaclass call, so both must be complete by then.
void build_record_class(const RecordDecl& record, py::handle globals, py::handle base,
                        py::handle metaclass, py::handle class_kwargs) {
  // A class body with annotations starts by creating __annotations__, before
  // the help text is stored; keep that order in the namespace.
  py::object ns = interop::class_namespace(globals, record.name, nullptr);
  // Stored in the namespace while still empty and filled by the loop below; the namespace holds
  // this same dict, so the later entries reach the class.
  py::object annotations = interop::new_dict();
  interop::dict_set(ns, IOP_ID("__annotations__"), annotations);
  interop::dict_set(ns, IOP_ID("__doc__"), py::str(record.doc));
  // A field takes one of three forms. `id` with only a type gets an annotation and nothing else,
  // which makes it required; `plan` with "'free'" also gets a plain value in the namespace;
  // `rating` gets the object returned by Field.
  for (const FieldDecl& decl : record.fields) {
    PyObject* name = interop::intern(decl.name);
    // Stores the evaluated type rather than its text, so a misspelt or not yet defined name fails
    // here, while the module is loading, and not at the first validation.
    interop::dict_set(annotations, name, interop::evaluate(decl.type, {globals}));
    // Tested before `value`, because with `field` set the value is an argument of Field and must
    // not be stored as the default itself.
    if (decl.field) {
      interop::dict_set(ns, name, field_info(decl, globals));
    } else if (decl.value != nullptr) {
      // Evaluated once, when the class is built. Defaults such as "[]" and "{}" are still not
      // shared between instances, because pydantic copies mutable defaults for each new one.
      interop::dict_set(ns, name, interop::evaluate(decl.value, {globals}));
    }
  }
  interop::finish_namespace(ns, {}); // a record's body has no methods
  // BaseModel is the only base, so each record is a direct subclass and inherits no fields from
  // another record.
  py::object cls =
      interop::make_class(metaclass, record.name, py::make_tuple(base), ns, class_kwargs);
  // This binding does more than publish the class: it is how the annotations of later rows find
  // it. Without it, evaluating "List[ChatCompletionChoice]" for ChatCompletion would fail.
  interop::dict_set(globals, interop::intern(record.name), cls);
}

} // namespace

// Fills the namespace in two stages, imports first and records second, since the evaluated
// annotations, defaults and Field calls look their names up there.
void exec_models(interop::Loader& /*loader*/, py::handle globals) {
  // Binds the class `datetime` from the module of the same name, so the annotation "datetime"
  // means the type and not the module.
  interop::Loader::from_host(globals, "datetime", {"datetime"});
  interop::Loader::from_host(globals, "typing", {"Any", "Dict", "List", "Optional"});
  interop::Loader::from_host(globals, "pydantic", {"BaseModel", "Field"});

  py::object base = interop::lookup_global(globals, IOP_ID("BaseModel"));
  // Asks BaseModel for its metaclass instead of naming one, since a plain `type` call would skip
  // pydantic's collection of fields. The handle owns no reference; it stays valid because `base`
  // keeps BaseModel, and with it its type, alive.
  py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(base.ptr()));
  // Annotations are evaluated objects, so pydantic needs no parent namespace;
  // without this it would capture the importing frame's.
  py::object class_kwargs = interop::new_dict();
  // Passed as a class keyword, like the ones after the bases in a class statement, and not as an
  // entry of the class namespace. The same dict serves every record.
  interop::dict_set(class_kwargs, IOP_ID("__pydantic_reset_parent_namespace__"), py::bool_(false));
  // Goes through the table in order and stops at the first failure, since an error thrown for one
  // record leaves the loop; records built before it are already bound in the namespace by then.
  for (const RecordDecl& record : kRecords) {
    build_record_class(record, globals, base, metaclass, class_kwargs);
  }
}

} // namespace trelvane
