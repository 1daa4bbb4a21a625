/*
 * Wraps Python C API calls for C++ code, turning a failed call into a C++ exception and turning
 * such an exception back into a Python error. The state shared between the helpers is the
 * interpreter's error indicator: throw_error moves a pending error into py::error_already_set, and
 * restore_current_exception puts it back before control returns to Python. The calling helpers lay
 * arguments out for the vectorcall protocol, and the lookup and error-text helpers follow the
 * host's own rules. All of it needs the GIL.
 */
#include "interop/object.h"

#include <vector>

namespace interop {

void throw_error() {
  // py::error_already_set takes over the pending Python error, so one must be set before it is
  // constructed.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "a native call failed without setting an error");
  }
  throw py::error_already_set();
}

// Works like `except Exception: pass`. KeyboardInterrupt and SystemExit do not derive from
// Exception, so they are thrown on. An error must be pending on entry.
void forgive() {
  if (!PyErr_ExceptionMatches(PyExc_Exception))
    throw_error();
  PyErr_Clear();
}

void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw py::error_already_set();
}

// Applies the rule of the `raise` statement: ValueError becomes ValueError(), an existing instance
// is returned as it is, and something like 3 gives a TypeError.
py::object exception_instance(py::handle error) {
  py::object instance = borrow(error.ptr());
  if (PyExceptionClass_Check(error.ptr())) {
    instance = steal(PyObject_CallNoArgs(error.ptr()));
    // A class can return anything from `__new__`, so the result of the call has to be tested as
    // well.
    if (!PyExceptionInstance_Check(instance.ptr())) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s",
                   error.ptr(), Py_TYPE(instance.ptr())->tp_name);
      throw_error();
    }
  } else if (!PyExceptionInstance_Check(error.ptr())) {
    raise(PyExc_TypeError, "exceptions must derive from BaseException");
  }
  return instance;
}

void raise_exception(py::handle error) {
  py::object instance = exception_instance(error);
  // The type is read from the instance, not from the argument, because calling a class may yield
  // an instance of another one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
  throw_error();
}

void raise(PyObject* type, py::handle message) {
  // PyErr_SetObject treats a tuple as the constructor's argument list, so a tuple message would be
  // spread over several arguments.
  PyErr_SetObject(type, message.ptr());
  throw py::error_already_set();
}

bool except_matches(const py::error_already_set& error, py::handle target) {
  // The clause's own test of its target, before any matching: the host's
  // matching would walk nested tuples without a limit, and take a non-class
  // for no match.
  bool valid = true;
  if (PyTuple_Check(target.ptr())) {
    // An inner tuple is not a class, so (ValueError, (KeyError,)) is rejected here. An empty tuple
    // passes and then matches nothing.
    for (Py_ssize_t i = 0; valid && i < PyTuple_GET_SIZE(target.ptr()); ++i)
      valid = PyExceptionClass_Check(PyTuple_GET_ITEM(target.ptr(), i));
  } else {
    valid = PyExceptionClass_Check(target.ptr());
  }
  if (!valid) {
    // Raised as the clause raises it, with the guarded exception as its
    // context (set here: PyErr_SetObject would take the context from the
    // frame's handled exception instead).
    py::object raised = steal(PyObject_CallOneArg(
        PyExc_TypeError,
        py::str("catching classes that do not inherit from BaseException is not allowed").ptr()));
    // PyException_SetContext steals its reference, hence the new one; `error` keeps its own.
    PyException_SetContext(raised.ptr(), Py_NewRef(error.value().ptr()));
    PyErr_Restore(Py_NewRef(PyExc_TypeError), raised.release().ptr(), nullptr);
    throw_error();
  }
  // A class or a flat tuple of classes: the matching reads type objects only.
  return PyErr_GivenExceptionMatches(error.type().ptr(), target.ptr()) != 0;
}

// Call this only from within a catch block: the bare `throw;` rethrows the exception being
// handled, and with none active the program terminates. Afterwards the Python error is set.
void restore_current_exception() noexcept {
  try {
    throw;
  } catch (py::error_already_set& error) {
    // The specific handlers must stay above the std::exception one, which would otherwise catch
    // these types too and reduce them to a SystemError.
    error.restore();
  } catch (py::builtin_exception& error) {
    error.set_error();
  } catch (std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
  }
}

PyObject* intern(const char* text) {
  return check(PyUnicode_InternFromString(text));
}

// Builds the tuple of keyword names that vectorcall expects. The caller owns the result.
PyObject* make_kwnames(std::initializer_list<const char*> names) {
  PyObject* tuple = check(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* name : names) {
    PyObject* item = PyUnicode_InternFromString(name);
    if (item == nullptr) {
      // The tuple is a raw pointer, so it is released by hand. Slots not yet filled are null,
      // which tuple deallocation accepts.
      Py_DECREF(tuple);
      throw_error();
    }
    PyTuple_SET_ITEM(tuple, i++, item);
  }
  return tuple;
}

namespace {

// Up to this many arguments go on the stack; longer calls use the heap.
constexpr size_t kStackArgs = 16;

template <class Invoke>
py::object with_arg_vector(std::initializer_list<py::handle> args, Invoke&& invoke) {
  PyObject* stack[kStackArgs + 1];
  std::vector<PyObject*> heap;
  PyObject** vec = stack;
  // With 16 arguments the 17 stack slots are just enough; a 17th argument moves the vector to the
  // heap.
  if (args.size() + 1 > kStackArgs + 1) {
    heap.resize(args.size() + 1);
    vec = heap.data();
  }
  // The offset flag lets the callee overwrite this slot during the call, for instance to put
  // `self` in front of the arguments without copying them.
  vec[0] = nullptr; // room for PY_VECTORCALL_ARGUMENTS_OFFSET
  size_t i = 1;
  for (py::handle arg : args)
    vec[i++] = arg.ptr();
  return invoke(vec + 1, args.size());
}

} // namespace

// Keyword values come last in `args`, in the order of `kwnames`. With three args and one name,
// npos is 2 and the third value is passed by keyword.
py::object call(py::handle callable, std::initializer_list<py::handle> args, PyObject* kwnames) {
  return with_arg_vector(args, [&](PyObject** vec, size_t n) {
    size_t npos = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(
        PyObject_Vectorcall(callable.ptr(), vec, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  });
}

// The first of `args` is the receiver and counts as positional, so {obj, a, b} with one keyword
// name gives npos 2: obj and a.
py::object call_method(PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames) {
  return with_arg_vector(args, [&](PyObject** vec, size_t n) {
    size_t npos = n - (kwnames ? static_cast<size_t>(PyTuple_GET_SIZE(kwnames)) : 0);
    return steal(
        PyObject_VectorcallMethod(name, vec, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
  });
}

py::object call_tuple(py::handle callable, py::handle args, py::handle kwargs) {
  return steal(PyObject_Call(callable.ptr(), args.ptr(), kwargs ? kwargs.ptr() : nullptr));
}

// Names a callable for error messages: `json.dumps()` with a module, `len()` for builtins or when
// the module is missing or None. Without a `__qualname__` it is the plain str() of the object,
// with no parentheses added.
py::object function_str(py::handle callable) {
  PyObject* qualname = PyObject_GetAttr(callable.ptr(), IOP_ID("__qualname__"));
  if (qualname == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
      throw_error();
    PyErr_Clear();
    return str(callable);
  }
  py::object owned_qualname = steal(qualname);
  PyObject* module = PyObject_GetAttr(callable.ptr(), IOP_ID("__module__"));
  if (module == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
      throw_error();
    PyErr_Clear();
  }
  py::object owned_module = module ? steal(module) : py::object();
  if (module != nullptr && module != Py_None) {
    py::str builtins("builtins");
    if (check(PyObject_RichCompareBool(module, builtins.ptr(), Py_NE))) {
      return steal(PyUnicode_FromFormat("%S.%S()", module, qualname));
    }
  }
  return steal(PyUnicode_FromFormat("%S()", qualname));
}

// Calls with explicit keywords plus the items of the dict `extra`, which may be a null handle. For
// two args, one keyword and two extra items, the vector holds the null slot, 2 positional values
// and 3 keyword values, and kwnames has 3 names in the same order as those values.
py::object call_merged(py::handle callable, std::initializer_list<py::handle> args,
                       std::initializer_list<Keyword> keywords, py::handle extra) {
  // The extra items are taken as they stand now, each held by the tuple: a
  // key's __eq__ is the caller's code and may change the mapping meanwhile.
  py::object items = extra ? steal(PyDict_Items(extra.ptr())) : py::object();
  const Py_ssize_t nextra = items ? PyList_GET_SIZE(items.ptr()) : 0;
  const Py_ssize_t nkw = static_cast<Py_ssize_t>(keywords.size()) + nextra;
  std::vector<PyObject*> vec;
  vec.reserve(args.size() + static_cast<size_t>(nkw) + 1);
  vec.push_back(nullptr);
  for (py::handle arg : args)
    vec.push_back(arg.ptr());
  py::object kwnames = steal(PyTuple_New(nkw));
  Py_ssize_t k = 0;
  for (const Keyword& kw : keywords) {
    PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(kw.name));
    vec.push_back(kw.value.ptr());
  }
  for (Py_ssize_t i = 0; i < nextra; ++i) {
    PyObject* item = PyList_GET_ITEM(items.ptr(), i);
    PyObject* key = PyTuple_GET_ITEM(item, 0);
    for (const Keyword& kw : keywords) {
      // Only clashes with the explicit keywords need a test, since the keys of one dict are
      // already distinct.
      if (check(PyObject_RichCompareBool(key, kw.name, Py_EQ))) {
        py::object name = function_str(callable);
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                     name.ptr(), key);
        throw_error();
      }
    }
    PyTuple_SET_ITEM(kwnames.ptr(), k++, Py_NewRef(key));
    // The vector borrows this value; `items` keeps it alive until the call has returned.
    vec.push_back(PyTuple_GET_ITEM(item, 1));
  }
  // The count covers positional arguments only; vectorcall takes the number of keyword values from
  // kwnames.
  return steal(PyObject_Vectorcall(callable.ptr(), vec.data() + 1,
                                   args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   nkw ? kwnames.ptr() : nullptr));
}

// Calls as `callable(**mapping)` does. An exact dict is passed directly; anything else, dict
// subclasses included, is first copied into a new dict.
py::object call_with_mapping(py::handle callable, py::handle mapping) {
  PyObject* const empty = IOP_ONCE(check(PyTuple_New(0)));
  if (PyDict_CheckExact(mapping.ptr()))
    return call_tuple(callable, empty, mapping);
  // The attribute is fetched only to learn whether the object counts as a mapping. A missing one
  // becomes the TypeError below, while other errors pass through unchanged.
  PyObject* keys = PyObject_GetAttr(mapping.ptr(), IOP_ID("keys"));
  if (keys == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError))
      throw_error();
    PyErr_Clear();
    py::object name = function_str(callable);
    PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", name.ptr(),
                 Py_TYPE(mapping.ptr())->tp_name);
    throw_error();
  }
  Py_DECREF(keys);
  py::object kwargs = new_dict();
  check(PyDict_Merge(kwargs.ptr(), mapping.ptr(), 1));
  return call_tuple(callable, empty, kwargs);
}

py::object format(py::handle obj) {
  // An exact str formats to itself under an empty format spec; a subclass may define its own
  // `__format__` and takes the general path.
  if (PyUnicode_CheckExact(obj.ptr()))
    return borrow(obj.ptr());
  return steal(PyObject_Format(obj.ptr(), nullptr));
}

py::object str(py::handle obj) {
  return steal(PyObject_Str(obj.ptr()));
}

py::object lookup_global(py::handle globals, PyObject* name) {
  PyObject* found = PyDict_GetItemWithError(globals.ptr(), name);
  if (found != nullptr)
    return borrow(found);
  // A null result means either an absent key or a failed lookup, such as an error from hashing or
  // comparing; only the error indicator tells them apart.
  if (PyErr_Occurred())
    throw_error();
  PyObject* builtins = PyEval_GetBuiltins();
  if (builtins != nullptr) {
    found = PyDict_GetItemWithError(builtins, name);
    if (found != nullptr)
      return borrow(found);
    if (PyErr_Occurred())
      throw_error();
  }
  PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
  throw_error();
}

py::object get(py::handle mapping, PyObject* key, py::handle fallback) {
  // A subclass may override `get`, so the direct lookup is kept to exact dicts and other mappings
  // have their own method called.
  if (PyDict_CheckExact(mapping.ptr())) {
    PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
    if (found != nullptr)
      return borrow(found);
    if (PyErr_Occurred())
      throw_error();
    return borrow(fallback.ptr());
  }
  return call_method(IOP_ID("get"), {mapping, key, fallback});
}

// The dict takes its own references to key and value, so the caller keeps the ones it holds.
void dict_set(py::handle dict, PyObject* key, py::handle value) {
  check(PyDict_SetItem(dict.ptr(), key, value.ptr()));
}

void list_append(py::handle list, py::handle value) {
  check(PyList_Append(list.ptr(), value.ptr()));
}

} // namespace interop
