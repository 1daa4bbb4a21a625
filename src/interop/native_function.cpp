#include "interop/native_function.h"

#include <structmember.h>

#include <cstring>

#include "interop/expr.h"

namespace interop {
namespace {

// Bounds the slots array in bind_and_invoke. make_function refuses longer declarations, counting
// the collector, so the array cannot overflow.
constexpr Py_ssize_t kMaxParams = 32;

struct NativeFunction {
  PyObject_HEAD vectorcallfunc vectorcall;
  Impl impl;
  const void* data;
  Py_ssize_t npos;       // positional-or-keyword parameters
  int var_keyword;       // 1 when a `**kwargs` collector follows them
  PyObject* names;       // tuple of interned parameter names, collector included
  PyObject* defaults;    // tuple, or nullptr for none
  PyObject* kwdefaults;  // dict, or nullptr for none (there are no keyword-only parameters)
  PyObject* annotations; // dict
  PyObject* name;        // __name__
  PyObject* qualname;    // __qualname__
  PyObject* module;      // __module__
  PyObject* doc;         // __doc__
  PyObject* globals;     // the defining module's namespace
  PyObject* owner;       // the defining class, once it exists
  PyObject* signature;   // inspect.Signature, built on first request, or the caller's own
  PyObject* signature_annotations; // what `annotations` held when `signature` was built
  int signature_explicit;          // 1 when the caller set `__signature__` (kept until deleted)
  unsigned long changes;           // counts assignments of what the signature is made of
  PyObject* dict;                  // __dict__
  PyObject* weakreflist;
};

inline NativeFunction* as_function(PyObject* obj) {
  return reinterpret_cast<NativeFunction*>(obj);
}

PyTypeObject function_type_object{};

// ---- argument binding, with the host's own error texts -------------------

[[gnu::cold]] void error_keywords_not_strings(NativeFunction* f) {
  PyErr_Format(PyExc_TypeError, "%U() keywords must be strings", f->qualname);
}

#if PY_VERSION_HEX >= 0x030D0000
// The parameter the host would suggest for a mistyped keyword (its own
// `_suggestions` module, which its function calls use), or nullptr.  Finding
// none is no error; only a failure that is not an Exception goes on.
PyObject* suggested_keyword(NativeFunction* f, PyObject* key) {
  PyObject* module = PyImport_ImportModule("_suggestions");
  PyObject* candidates = module ? PySequence_List(f->names) : nullptr;
  if (candidates != nullptr && f->var_keyword &&
      PyList_SetSlice(candidates, f->npos, PyList_GET_SIZE(candidates), nullptr) < 0) {
    Py_CLEAR(candidates); // (the collector is no keyword one can pass by name)
  }
  PyObject* suggestion =
      candidates ? PyObject_CallMethod(module, "_generate_suggestions", "OO", candidates, key)
                 : nullptr;
  Py_XDECREF(candidates);
  Py_XDECREF(module);
  if (suggestion == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_Exception))
      PyErr_Clear();
    return nullptr;
  }
  if (!PyUnicode_Check(suggestion)) {
    Py_DECREF(suggestion);
    return nullptr;
  }
  return suggestion;
}
#endif

// The key's text form may run code that renames the function: hold the name.
[[gnu::cold]] void error_unexpected_keyword(NativeFunction* f, PyObject* key) {
  PyObject* qualname = Py_NewRef(f->qualname);
#if PY_VERSION_HEX >= 0x030D0000
  // From 3.13 the host names the closest parameter, as it does for Python functions.
  if (PyObject* suggestion = suggested_keyword(f, key)) {
    PyErr_Format(PyExc_TypeError,
                 "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", qualname, key,
                 suggestion);
    Py_DECREF(suggestion);
    Py_DECREF(qualname);
    return;
  }
  if (PyErr_Occurred()) {
    Py_DECREF(qualname);
    return;
  }
#endif
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", qualname, key);
  Py_DECREF(qualname);
}

[[gnu::cold]] void error_multiple_values(NativeFunction* f, PyObject* key) {
  PyObject* qualname = Py_NewRef(f->qualname);
  PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", qualname, key);
  Py_DECREF(qualname);
}

[[gnu::cold]] void error_too_many_positional(NativeFunction* f, Py_ssize_t given) {
  Py_ssize_t ndefaults = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
  PyObject* sig;
  bool plural;
  // With parameters (a, b=1) and three arguments the text reads "takes from 1 to 2 positional
  // arguments but 3 were given"; with (a) alone and two arguments, "takes 1 positional argument
  // but 2 were given".
  if (ndefaults) {
    Py_ssize_t at_least = f->npos - ndefaults;
    plural = true;
    sig = PyUnicode_FromFormat("from %zd to %zd", at_least, f->npos);
  } else {
    plural = f->npos != 1;
    sig = PyUnicode_FromFormat("%zd", f->npos);
  }
  // Building the text failed and left its own error pending, which is reported instead.
  if (sig == nullptr)
    return;
  PyErr_Format(PyExc_TypeError, "%U() takes %U positional argument%s but %zd %s given", f->qualname,
               sig, plural ? "s" : "", given, given == 1 ? "was" : "were");
  Py_DECREF(sig);
}

[[gnu::cold]] void error_missing(NativeFunction* f, PyObject* const* slots, Py_ssize_t end) {
  PyObject* names = PyList_New(0);
  if (names == nullptr)
    return;
  // `end` is the index of the first parameter with a default, so only required parameters are
  // listed. The caller has already seen one empty slot, so the count is at least 1.
  for (Py_ssize_t i = 0; i < end; ++i) {
    if (slots[i] != nullptr)
      continue;
    PyObject* repr = PyObject_Repr(PyTuple_GET_ITEM(f->names, i));
    if (repr == nullptr || PyList_Append(names, repr) < 0) {
      Py_XDECREF(repr);
      Py_DECREF(names);
      return;
    }
    Py_DECREF(repr);
  }
  Py_ssize_t count = PyList_GET_SIZE(names);
  PyObject* text = nullptr;
  if (count == 1) {
    text = Py_NewRef(PyList_GET_ITEM(names, 0));
  } else if (count == 2) {
    text = PyUnicode_FromFormat("%U and %U", PyList_GET_ITEM(names, 0), PyList_GET_ITEM(names, 1));
  } else {
    // For 'a', 'b' and 'c' the tail is ", 'b', and 'c'". Cutting the last two leaves ['a'], which
    // joins to "'a'", and together they read "'a', 'b', and 'c'". The tail has to be built before
    // the cut removes its names.
    PyObject* tail = PyUnicode_FromFormat(", %U, and %U", PyList_GET_ITEM(names, count - 2),
                                          PyList_GET_ITEM(names, count - 1));
    PyObject* head = nullptr;
    if (tail != nullptr && PyList_SetSlice(names, count - 2, count, nullptr) == 0) {
      PyObject* comma = PyUnicode_FromString(", ");
      if (comma != nullptr)
        head = PyUnicode_Join(comma, names);
      Py_XDECREF(comma);
    }
    if (head != nullptr)
      text = PyUnicode_Concat(head, tail);
    Py_XDECREF(head);
    Py_XDECREF(tail);
  }
  if (text != nullptr) {
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required positional argument%s: %U",
                 f->qualname, count, count == 1 ? "" : "s", text);
    Py_DECREF(text);
  }
  Py_DECREF(names);
}

// Index of the parameter called `key`, -1 when there is none, -2 on error.
Py_ssize_t find_parameter(NativeFunction* f, PyObject* key) {
  // Only the first npos names are searched, so a keyword spelled like the collector itself is
  // collected as an ordinary entry.
  PyObject** names = &PyTuple_GET_ITEM(f->names, 0);
  // Keywords written in source code are normally interned, as the names here are, so comparing
  // pointers settles the usual call.
  for (Py_ssize_t i = 0; i < f->npos; ++i) {
    if (names[i] == key)
      return i;
  }
  // A string built at run time can be equal without being the same object. Comparing a str
  // subclass may run Python code and fail, hence the -2.
  for (Py_ssize_t i = 0; i < f->npos; ++i) {
    int equal = PyObject_RichCompareBool(key, names[i], Py_EQ);
    if (equal > 0)
      return i;
    if (equal < 0)
      return -2;
  }
  return -1;
}

// Runs the implementation on slots that are only borrowed, so the caller must keep their objects
// alive until it returns. The recursion check turns runaway recursion into a RecursionError, and a
// successful enter has to be paired with the leave below.
PyObject* invoke(NativeFunction* f, PyObject* const* slots) {
  if (Py_EnterRecursiveCall(" while calling a Python object"))
    return nullptr;
  Call call(reinterpret_cast<PyObject*>(f), slots);
  PyObject* result = guarded([&] { return f->impl(call); });
  Py_LeaveRecursiveCall();
  return result;
}

// Fills the slots in three passes: positional arguments, keywords, defaults. Take (a, b=10, c=20)
// called as f(1, c=5): the first pass sets slot 0 to 1 and the second sets slot 2 to 5. There are
// two defaults, so first_default is 1 and nothing required is missing; the last pass puts 10 into
// slot 1 and leaves slot 2 alone.
PyObject* bind_and_invoke(NativeFunction* f, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  // Null marks an empty slot, and the later passes rely on it to notice duplicates, missing
  // arguments and places for defaults.
  PyObject* slots[kMaxParams + 1] = {};
  const Py_ssize_t npos = f->npos;
  // Surplus positional arguments are left out here but reported only after the keywords, so a call
  // with both faults gets the keyword error.
  const Py_ssize_t ncopy = nargs < npos ? nargs : npos;
  for (Py_ssize_t i = 0; i < ncopy; ++i)
    slots[i] = args[i];

  PyObject* collected = nullptr; // owned
  // The defaults tuple is held for the length of the call: the call may run
  // code that assigns `__defaults__`, and the slots borrow its items.
  PyObject* defaults = nullptr; // owned
  if (f->var_keyword) {
    // A new dict is made for each call and passed even when no extra keyword arrives.
    collected = PyDict_New();
    if (collected == nullptr)
      return nullptr;
    slots[npos] = collected;
  }

  PyObject* result = nullptr;
  if (kwnames != nullptr) {
    const Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t j = 0; j < nkw; ++j) {
      PyObject* key = PyTuple_GET_ITEM(kwnames, j);
      // Vectorcall puts the keyword values after the positional ones, in the order of kwnames.
      PyObject* value = args[nargs + j];
      if (!PyUnicode_Check(key)) {
        error_keywords_not_strings(f);
        goto done;
      }
      Py_ssize_t index = find_parameter(f, key);
      if (index == -2)
        goto done;
      if (index == -1) {
        if (collected == nullptr) {
          error_unexpected_keyword(f, key);
          goto done;
        }
        if (PyDict_SetItem(collected, key, value) < 0)
          goto done;
        continue;
      }
      // For f(1, a=2) with `a` as the first parameter, slot 0 already holds 1.
      if (slots[index] != nullptr) {
        error_multiple_values(f, key);
        goto done;
      }
      slots[index] = value;
    }
  }

  if (nargs > npos) {
    error_too_many_positional(f, nargs);
    goto done;
  }

  // When nargs equals npos the positional arguments have filled the slots, so there is nothing to
  // check or to default.
  if (nargs < npos) {
    defaults = Py_XNewRef(f->defaults);
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    // Defaults belong to the last parameters. This cannot go below 0, because set_defaults rejects
    // a tuple longer than npos.
    const Py_ssize_t first_default = npos - ndefaults;
    for (Py_ssize_t i = nargs; i < first_default; ++i) {
      if (slots[i] == nullptr) {
        error_missing(f, slots, first_default);
        goto done;
      }
    }
    // Starting at the later of the two indexes skips slots that positional arguments have filled
    // and keeps the index into `defaults` from going negative.
    for (Py_ssize_t i = first_default > nargs ? first_default : nargs; i < npos; ++i) {
      if (slots[i] == nullptr)
        slots[i] = PyTuple_GET_ITEM(defaults, i - first_default);
    }
  }

  result = invoke(f, slots);
// Success and failure meet here, with `result` still null on failure. The collector is released
// only now because its slot borrows it during the call.
done:
  Py_XDECREF(defaults);
  Py_XDECREF(collected);
  return result;
}

PyObject* function_vectorcall(PyObject* callable, PyObject* const* args, size_t nargsf,
                              PyObject* kwnames) {
  NativeFunction* f = as_function(callable);
  // The top bit of nargsf may carry a flag, which this macro strips from the count.
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  // The caller's array already has one entry per parameter in the right order, so it serves as the
  // slots without a copy.
  if (kwnames == nullptr && !f->var_keyword && nargs == f->npos)
    return invoke(f, args);
  if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) == 0)
    kwnames = nullptr;
  return bind_and_invoke(f, args, nargs, kwnames);
}

// ---- the type's slots -----------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  // `module` and `doc` are visited too, because their setters accept any object and so could close
  // a cycle.
  NativeFunction* f = as_function(self);
  Py_VISIT(f->defaults);
  Py_VISIT(f->kwdefaults);
  Py_VISIT(f->annotations);
  Py_VISIT(f->module);
  Py_VISIT(f->doc);
  Py_VISIT(f->globals);
  Py_VISIT(f->owner);
  Py_VISIT(f->signature);
  Py_VISIT(f->signature_annotations);
  Py_VISIT(f->dict);
  return 0;
}

// The name strings (`name`, `qualname`, `names`) stay: they cannot take part
// in a cycle, and error texts and the representation still need them.
int function_clear(PyObject* self) {
  // The function may still be reached after this, so users of these fields must cope with null:
  // get_or_none turns it into None, while Call::globals and Call::super raise.
  NativeFunction* f = as_function(self);
  Py_CLEAR(f->defaults);
  Py_CLEAR(f->kwdefaults);
  Py_CLEAR(f->annotations);
  Py_CLEAR(f->module);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->owner);
  Py_CLEAR(f->signature);
  Py_CLEAR(f->signature_annotations);
  Py_CLEAR(f->dict);
  return 0;
}

void function_dealloc(PyObject* self) {
  NativeFunction* f = as_function(self);
  // The collector must not traverse the object while its fields are being released.
  PyObject_GC_UnTrack(self);
  if (f->weakreflist != nullptr)
    PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->names);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  Py_TYPE(self)->tp_free(self);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Access through the class passes no instance and gives the function itself; access through an
  // instance gives a bound method.
  if (obj == nullptr || obj == Py_None)
    return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(as_function(self)->qualname);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
  // Refusing deletion and non-strings keeps both names non-null, which the getters, the
  // representation and the %U in the error texts depend on.
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Py_XSETREF stores the new value before it releases the old one, so code run by that release
  // finds a valid field.
  Py_XSETREF(*slot, Py_NewRef(value));
  return 0;
}

int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->name, value, "__name__");
}
int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&as_function(self)->qualname, value, "__qualname__");
}

PyObject* get_or_none(PyObject* obj) {
  return Py_NewRef(obj ? obj : Py_None);
}

PyObject* get_module(PyObject* self, void*) {
  return get_or_none(as_function(self)->module);
}
int set_module(PyObject* self, PyObject* value, void*) {
  // Deleting the attribute stores None, the same as assigning None.
  Py_XSETREF(as_function(self)->module, Py_XNewRef(value ? value : Py_None));
  return 0;
}

PyObject* get_doc(PyObject* self, void*) {
  return get_or_none(as_function(self)->doc);
}
int set_doc(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(as_function(self)->doc, Py_XNewRef(value ? value : Py_None));
  return 0;
}

// A changed `__defaults__` or `__annotations__` shows in the next signature,
// unless the caller set a signature of their own.
void forget_signature(NativeFunction* f) {
  ++f->changes;
  if (f->signature_explicit)
    return;
  Py_CLEAR(f->signature);
  Py_CLEAR(f->signature_annotations);
}

PyObject* get_defaults(PyObject* self, void*) {
  return get_or_none(as_function(self)->defaults);
}
int set_defaults(PyObject* self, PyObject* value, void*) {
  NativeFunction* f = as_function(self);
  // None and deletion both mean no defaults, which makes the parameters required from the next
  // call on.
  if (value == Py_None)
    value = nullptr;
  if (value != nullptr && !PyTuple_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__defaults__ must be set to a tuple object");
    return -1;
  }
  // A longer tuple would make npos - ndefaults negative, and bind_and_invoke and build_signature
  // would then pair defaults with the wrong parameters.
  if (value != nullptr && PyTuple_GET_SIZE(value) > f->npos) {
    PyErr_SetString(PyExc_ValueError,
                    "__defaults__ has more values than the function has parameters");
    return -1;
  }
  Py_XSETREF(f->defaults, Py_XNewRef(value));
  forget_signature(f);
  return 0;
}

// Kept as given; with no keyword-only parameters it binds nothing, as for a
// Python function without them.
PyObject* get_kwdefaults(PyObject* self, void*) {
  return get_or_none(as_function(self)->kwdefaults);
}
int set_kwdefaults(PyObject* self, PyObject* value, void*) {
  if (value == Py_None)
    value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__kwdefaults__ must be set to a dict object");
    return -1;
  }
  Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
  return 0;
}

PyObject* get_annotations(PyObject* self, void*) {
  NativeFunction* f = as_function(self);
  if (f->annotations == nullptr) {
    // The new dict is stored as well as returned, so entries the caller adds to it are kept.
    f->annotations = PyDict_New();
    if (f->annotations == nullptr)
      return nullptr;
  }
  return Py_NewRef(f->annotations);
}
int set_annotations(PyObject* self, PyObject* value, void*) {
  if (value == Py_None)
    value = nullptr;
  if (value != nullptr && !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "__annotations__ must be set to a dict object");
    return -1;
  }
  NativeFunction* f = as_function(self);
  Py_XSETREF(f->annotations, Py_XNewRef(value));
  forget_signature(f);
  return 0;
}

PyObject* get_globals(PyObject* self, void*) {
  return get_or_none(as_function(self)->globals);
}
int set_globals(PyObject*, PyObject*, void*) {
  PyErr_SetString(PyExc_AttributeError, "readonly attribute");
  return -1;
}

// Everything the signature is made of is taken as it stands now and held:
// looking an annotation up compares keys (the caller's code, which may
// reassign `__defaults__` or `__annotations__`), and making each Parameter is
// a call.  `annotations` is a copy of the function's, as inspect takes one.
PyObject* build_signature(NativeFunction* f, PyObject* annotations_copy) {
  return guarded([&]() -> py::object {
    py::object inspect = steal(PyImport_ImportModule("inspect"));
    py::object parameter_type = getattr(inspect, IOP_ID("Parameter"));
    py::object empty = getattr(parameter_type, IOP_ID("empty"));
    py::object positional = getattr(parameter_type, IOP_ID("POSITIONAL_OR_KEYWORD"));
    py::object var_keyword = getattr(parameter_type, IOP_ID("VAR_KEYWORD"));
    py::object annotations = borrow(annotations_copy);
    py::object names = borrow(f->names);
    py::object defaults = f->defaults ? borrow(f->defaults) : py::object();
    const Py_ssize_t npos = f->npos;
    const Py_ssize_t total = PyTuple_GET_SIZE(names.ptr());
    const Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults.ptr()) : 0;
    py::object params = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < total; ++i) {
      PyObject* name = PyTuple_GET_ITEM(names.ptr(), i);
      bool collector = i >= npos;
      py::object def = empty;
      if (!collector && i >= npos - ndefaults) {
        def = borrow(PyTuple_GET_ITEM(defaults.ptr(), i - (npos - ndefaults)));
      }
      PyObject* found = PyDict_GetItemWithError(annotations.ptr(), name);
      if (found == nullptr && PyErr_Occurred())
        throw_error();
      py::object annotation = found ? borrow(found) : empty;
      py::handle kind = collector ? var_keyword : positional;
      list_append(params, call(parameter_type, {name, kind, def, annotation},
                               IOP_KWNAMES("default", "annotation")));
    }
    PyObject* found = PyDict_GetItemWithError(annotations.ptr(), IOP_ID("return"));
    if (found == nullptr && PyErr_Occurred())
      throw_error();
    py::object ret = found ? borrow(found) : empty;
    py::object signature_type = getattr(inspect, IOP_ID("Signature"));
    return call(signature_type, {params, ret}, IOP_KWNAMES("return_annotation"));
  });
}

// Whether `annotations` still holds what it held when the signature was
// built: the same keys, each bound to the very same object.  1 or 0; -1 with
// the pending error when a key's comparison fails with more than an
// Exception (an Exception only means "changed": the signature is rebuilt, and
// the rebuilding meets it again).  Both mappings and every key are held:
// comparing a key runs the caller's code, which may replace either.
int annotations_unchanged(NativeFunction* f) {
  if (f->signature_annotations == nullptr)
    return 0;
  py::object then = borrow(f->signature_annotations);
  py::object now = f->annotations ? borrow(f->annotations) : py::object();
  Py_ssize_t size = now ? PyDict_GET_SIZE(now.ptr()) : 0;
  if (PyDict_GET_SIZE(then.ptr()) != size)
    return 0;
  PyObject* items = PyDict_Items(then.ptr());
  if (items == nullptr)
    return -1;
  py::object owned_items = steal(items);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items); ++i) {
    PyObject* item = PyList_GET_ITEM(items, i);
    PyObject* current = PyDict_GetItemWithError(now.ptr(), PyTuple_GET_ITEM(item, 0));
    if (current == nullptr && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_Exception))
        return -1;
      PyErr_Clear();
      return 0;
    }
    if (current != PyTuple_GET_ITEM(item, 1))
      return 0;
  }
  return 1;
}

PyObject* get_signature(PyObject* self, void*) {
  NativeFunction* f = as_function(self);
  if (f->signature != nullptr) {
    if (f->signature_explicit)
      return Py_NewRef(f->signature);
    int unchanged = annotations_unchanged(f);
    if (unchanged < 0)
      return nullptr;
    // the comparison may have run code that set or dropped the signature
    if (unchanged && f->signature != nullptr)
      return Py_NewRef(f->signature);
  }
  // Held: copying a dict subclass runs its keys() and __getitem__, the
  // caller's code, which may replace the annotations.
  PyObject* annotations = Py_XNewRef(f->annotations);
  PyObject* snapshot = annotations ? PyDict_Copy(annotations) : PyDict_New();
  Py_XDECREF(annotations);
  if (snapshot == nullptr)
    return nullptr;
  const unsigned long changes = f->changes;
  PyObject* signature = build_signature(f, snapshot);
  if (signature == nullptr) {
    Py_DECREF(snapshot);
    return nullptr;
  }
  if (f->signature_explicit || f->changes != changes) {
    // Building ran code that set a signature of the caller's own, or
    // reassigned defaults or annotations: this signature shows them as they
    // were when the request began (as inspect does for a Python function), and
    // is not kept for the next request.
    Py_DECREF(snapshot);
    return signature;
  }
  Py_XSETREF(f->signature, Py_NewRef(signature));
  Py_XSETREF(f->signature_annotations, snapshot);
  return signature;
}
// A signature the caller sets is kept as it is, as `inspect` keeps the
// `__signature__` of a Python function; None or deleting it goes back to the
// declared one.
int set_signature(PyObject* self, PyObject* value, void*) {
  NativeFunction* f = as_function(self);
  f->signature_explicit = 0;
  forget_signature(f);
  if (value != nullptr && value != Py_None) {
    f->signature = Py_NewRef(value);
    f->signature_explicit = 1;
  }
  return 0;
}

// Pickled by reference, as the host pickles functions.
PyObject* function_reduce(PyObject* self, PyObject*) {
  // A string returned from `__reduce__` makes pickle store a reference by name. A qualname such as
  // "Widget.draw" is looked up in the function's module, so the function must be reachable there
  // under that name.
  return Py_NewRef(as_function(self)->qualname);
}

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__module__", get_module, set_module, nullptr, nullptr},
    {"__doc__", get_doc, set_doc, nullptr, nullptr},
    {"__defaults__", get_defaults, set_defaults, nullptr, nullptr},
    {"__kwdefaults__", get_kwdefaults, set_kwdefaults, nullptr, nullptr},
    {"__annotations__", get_annotations, set_annotations, nullptr, nullptr},
    {"__globals__", get_globals, set_globals, nullptr, nullptr},
    {"__signature__", get_signature, set_signature, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* function_type() {
  PyTypeObject* type = &function_type_object;
  // PyType_Ready sets this flag, so the setup below is done once.
  if (type->tp_flags & Py_TPFLAGS_READY)
    return type;
  // A zeroed static object has a reference count of 0; the type needs a count of its own before it
  // is used.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(type), 1);
  type->tp_name = "function";
  type->tp_basicsize = sizeof(NativeFunction);
  // Py_TPFLAGS_METHOD_DESCRIPTOR lets the interpreter call obj.method(x) with obj as the first
  // argument and no bound method in between. That is valid because function_descr_get would bind
  // in the same way.
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
                   Py_TPFLAGS_METHOD_DESCRIPTOR;
  type->tp_vectorcall_offset = offsetof(NativeFunction, vectorcall);
  // Calls made with a tuple and a dict are converted here and end up in function_vectorcall as
  // well.
  type->tp_call = PyVectorcall_Call;
  type->tp_dealloc = function_dealloc;
  type->tp_traverse = function_traverse;
  type->tp_clear = function_clear;
  type->tp_repr = function_repr;
  type->tp_descr_get = function_descr_get;
  type->tp_getset = function_getset;
  type->tp_methods = function_methods;
  type->tp_dictoffset = offsetof(NativeFunction, dict);
  type->tp_weaklistoffset = offsetof(NativeFunction, weakreflist);
  type->tp_doc = "A function implemented in C++ with a declared signature.";
  check(PyType_Ready(type));
  return type;
}

} // namespace

py::handle Call::globals() const {
  PyObject* globals = as_function(function_)->globals;
  // make_function sets this field and assignment is refused, so it is null only after the
  // collector has cleared the function.
  if (globals == nullptr)
    raise(PyExc_RuntimeError, "the function's module namespace is gone");
  return globals;
}

const void* Call::data() const {
  return as_function(function_)->data;
}

py::object Call::global(PyObject* name) const {
  return lookup_global(globals(), name);
}

py::object Call::super(py::handle obj) const {
  PyObject* owner = as_function(function_)->owner;
  if (owner == nullptr)
    raise(PyExc_RuntimeError, "super(): __class__ cell not found");
  py::object held = borrow(owner); // super() reads obj.__class__, the caller's code
  return call(reinterpret_cast<PyObject*>(&PySuper_Type), {held, obj});
}

py::object make_function(const FunctionSpec& spec, py::handle module_globals,
                         const char* qualname_prefix,
                         std::initializer_list<py::handle> namespaces) {
  PyTypeObject* type = function_type();
  const Py_ssize_t total = static_cast<Py_ssize_t>(spec.params.size());
  if (total > kMaxParams)
    raise(PyExc_SystemError, "too many parameters in a declaration");

  py::object names = steal(PyTuple_New(total));
  py::object defaults = steal(PyList_New(0));
  py::object annotations = new_dict();
  Py_ssize_t npos = 0;
  bool var_keyword = false;
  for (Py_ssize_t i = 0; i < total; ++i) {
    const Param& param = spec.params[static_cast<size_t>(i)];
    if (var_keyword)
      raise(PyExc_SystemError, "the keyword collector must come last");
    PyTuple_SET_ITEM(names.ptr(), i, Py_NewRef(intern(param.name)));
    if (param.annotation != nullptr) {
      dict_set(annotations, intern(param.name), evaluate(param.annotation, namespaces));
    }
    if (param.var_keyword) {
      var_keyword = true;
      continue;
    }
    ++npos;
    if (param.default_value != nullptr) {
      list_append(defaults, evaluate(param.default_value, namespaces));
    } else if (PyList_GET_SIZE(defaults.ptr()) != 0) {
      raise(PyExc_SystemError, "a parameter without a default follows one with a default");
    }
  }
  if (spec.returns != nullptr) {
    dict_set(annotations, IOP_ID("return"), evaluate(spec.returns, namespaces));
  }

  py::object name = steal(PyUnicode_InternFromString(spec.name));
  py::object qualname =
      qualname_prefix ? steal(PyUnicode_FromFormat("%s.%s", qualname_prefix, spec.name)) : name;
  PyObject* found = PyDict_GetItemWithError(module_globals.ptr(), IOP_ID("__name__"));
  if (found == nullptr && PyErr_Occurred())
    throw_error();
  // held: allocating the function may collect garbage, which runs finalizers
  py::object module = borrow(found ? found : Py_None);

  py::object obj = steal(type->tp_alloc(type, 0));
  NativeFunction* f = as_function(obj.ptr());
  f->vectorcall = function_vectorcall;
  f->impl = spec.impl;
  f->data = spec.data;
  f->npos = npos;
  f->var_keyword = var_keyword ? 1 : 0;
  f->names = names.release().ptr();
  f->defaults = PyList_GET_SIZE(defaults.ptr()) ? check(PyList_AsTuple(defaults.ptr())) : nullptr;
  f->annotations = annotations.release().ptr();
  f->name = name.release().ptr();
  f->qualname = qualname.release().ptr();
  f->module = module.release().ptr();
  f->doc = spec.doc ? check(PyUnicode_FromString(spec.doc)) : Py_NewRef(Py_None);
  f->globals = Py_NewRef(module_globals.ptr());
  return obj;
}

bool is_native_function(py::handle obj) {
  // An exact comparison is enough: the type does not set Py_TPFLAGS_BASETYPE, so Python code
  // cannot subclass it.
  return Py_TYPE(obj.ptr()) == function_type();
}

void set_owner(py::handle function, py::handle owner) {
  if (!is_native_function(function))
    return;
  NativeFunction* f = as_function(function.ptr());
  // The first owner stays. A function placed in a second class's namespace keeps its defining
  // class, which is where Call::super has to start.
  if (f->owner == nullptr)
    f->owner = Py_NewRef(owner.ptr());
}

} // namespace interop
