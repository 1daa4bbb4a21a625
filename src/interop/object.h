// Small helpers over the C API and pybind11's object handles.
//
// Every call that can fail goes through `check`, which turns the pending
// Python error into a C++ exception (`py::error_already_set`); the native
// entry points (`guarded`) turn it back into the pending error.  Names used
// for attribute access and keyword calls are interned once per call site
// with `IOP_ID` / `IOP_KWNAMES` and kept for the life of the process.
//
// The rule every unit follows for references:
//
//   A borrowed reference -- an item of a tuple, list or dict, a field of an
//   object, a `PyDict_Next` key or value, what a lookup returns -- is used
//   only until the next thing that can run Python code: a call, a rich
//   comparison, a hash (a dict lookup or insertion with a key that may be a
//   str subclass), `__eq__`, `__index__`, `__format__`, `__str__`, `__bool__`,
//   an attribute access, an iterator step, a warning, an allocation that may
//   collect garbage, a decref.  Any of those may run the caller's code, which
//   can change or free whatever it can reach.  Across them we hold an owned
//   reference (`borrow(...)` into a `py::object`, or a snapshot of a
//   container: `PyDict_Items`, `PyDict_Values`, `PyDict_Copy`), or read the
//   field again afterwards.  Arguments a native function receives are held
//   by its caller for the length of the call; a native function's parameter
//   names never change while the function lives.
//
//   Only `Exception` subclasses are ever caught and cleared, and only where a
//   failure is expected; KeyboardInterrupt, SystemExit and every other
//   BaseException always go on to the caller.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <initializer_list>
#include <new>
#include <string>

namespace py = pybind11;

namespace interop {

// Throws the pending Python error as a C++ exception.
[[noreturn]] void throw_error();
// Sets `type(message)` as the pending error and throws it.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, py::handle message);
// `raise error`, as the statement does it: an exception instance is raised as
// it is, an exception class is called first, anything else is refused with
// the host's TypeError.
[[noreturn]] void raise_exception(py::handle error);
// The exception instance that `raise error` raises: the instance itself, or
// what calling the class gives; the statement's TypeError for anything else.
py::object exception_instance(py::handle error);

// Clears the pending error when it is an Exception (a failure the caller
// expects and can do without); anything else (KeyboardInterrupt, SystemExit)
// is thrown on.
void forgive();

inline PyObject* check(PyObject* result) {
  if (result == nullptr)
    throw_error();
  return result;
}
inline int check(int result) {
  if (result < 0)
    throw_error();
  return result;
}
// A new reference returned by the C API, owned by the result.
inline py::object steal(PyObject* result) {
  return py::reinterpret_steal<py::object>(check(result));
}
inline py::object borrow(PyObject* obj) {
  return py::reinterpret_borrow<py::object>(obj);
}

// An interned string that lives as long as the process.
PyObject* intern(const char* text);
// A tuple of interned keyword names that lives as long as the process.
PyObject* make_kwnames(std::initializer_list<const char*> names);

// The object in `slot`, built by `make` (which returns a new reference) the
// first time it is asked for, and kept for the life of the process.
//
// This is a once that the GIL guards, not a function-local static: a static's
// C++ guard would be held while `make` runs, and building a Python object can
// run Python code (an allocation may collect garbage, and a finaliser may let
// the GIL go).  A second thread that reached the same static would then wait
// for the guard while holding the GIL that the first thread waits for.  Here
// the second thread builds its own object instead; whichever is finished first
// is kept, and the other is dropped.
template <class Make> PyObject* once(PyObject*& slot, Make&& make) {
  if (PyObject* ready = slot)
    return ready;
  PyObject* made = make();
  if (slot == nullptr)
    slot = made;
  else
    Py_DECREF(made);
  return slot;
}

// A process-lifetime object for one call site: `IOP_ONCE(expression)`, where
// the expression uses no local names and gives a new reference (it throws on
// failure, and a failed build is tried again by the next call).
#define IOP_ONCE(...)                                                                              \
  ([]() -> PyObject* {                                                                             \
    static PyObject* iop_slot_ = nullptr;                                                          \
    return ::interop::once(iop_slot_, []() -> PyObject* { return (__VA_ARGS__); });                \
  }())

#define IOP_ID(text) IOP_ONCE(::interop::intern(text))

#define IOP_KWNAMES(...) IOP_ONCE(::interop::make_kwnames({__VA_ARGS__}))

// The host's truth test.
inline bool truthy(py::handle obj) {
  return check(PyObject_IsTrue(obj.ptr())) != 0;
}
inline bool is_none(py::handle obj) {
  return obj.ptr() == Py_None;
}

inline py::object getattr(py::handle obj, PyObject* name) {
  return steal(PyObject_GetAttr(obj.ptr(), name));
}
inline void setattr(py::handle obj, PyObject* name, py::handle value) {
  check(PyObject_SetAttr(obj.ptr(), name, value.ptr()));
}

// callable(*args, **dict(zip(kwnames, trailing args)))
py::object call(py::handle callable, std::initializer_list<py::handle> args,
                PyObject* kwnames = nullptr);
// args[0].name(*args[1:], ...), looked up the way `obj.name(...)` is.
py::object call_method(PyObject* name, std::initializer_list<py::handle> args,
                       PyObject* kwnames = nullptr);
// callable(*args, **kwargs) with a tuple and an optional dict.
py::object call_tuple(py::handle callable, py::handle args, py::handle kwargs = {});

// callable(*args, <name>=<value> for each keyword, **extra), refusing an
// `extra` key that repeats one of `keywords` with the host's TypeError.
struct Keyword {
  PyObject* name;
  py::handle value;
};
py::object call_merged(py::handle callable, std::initializer_list<py::handle> args,
                       std::initializer_list<Keyword> keywords, py::handle extra);

// callable(**mapping): a dict is used as it is; another mapping is read
// through its keys(); anything else is refused with the host's TypeError.
py::object call_with_mapping(py::handle callable, py::handle mapping);

// How the host names a callable in its error texts: "module.qualname()".
py::object function_str(py::handle callable);

// The host's formatting with an empty format specification: format(obj, "").
py::object format(py::handle obj);
// The host's text conversion: str(obj).
py::object str(py::handle obj);

// A name looked up the way code in a module finds it: the module's
// namespace first, then the builtins; NameError when neither has it.
py::object lookup_global(py::handle globals, PyObject* name);

// mapping.get(key, default) on any object, looked up on the object.
py::object get(py::handle mapping, PyObject* key, py::handle fallback);

// New empty containers.
inline py::object new_dict() {
  return steal(PyDict_New());
}
inline py::object new_list() {
  return steal(PyList_New(0));
}

void dict_set(py::handle dict, PyObject* key, py::handle value);
void list_append(py::handle list, py::handle value);

// Runs `body` while `handled` is being dealt with, as the body of an except
// clause runs: an exception the body raises gets `handled` as its context,
// unless it has one already.
// Gives `raised` the context an except clause would give it: `handled`, unless
// it has one already.
inline void chain_context(const py::error_already_set& raised,
                          const py::error_already_set& handled) {
  PyObject* context = PyException_GetContext(raised.value().ptr());
  if (context == nullptr && !raised.value().is(handled.value()))
    PyException_SetContext(raised.value().ptr(), Py_NewRef(handled.value().ptr()));
  Py_XDECREF(context);
}

template <class Body>
decltype(auto) while_handling(const py::error_already_set& handled, Body&& body) {
  try {
    return body();
  } catch (py::error_already_set& raised) {
    chain_context(raised, handled);
    throw;
  }
}

// Whether `except target:` catches `error`, decided as the clause decides it:
// a class, or a tuple of classes, is matched as the clause matches it; any
// other target (a non-class, a tuple holding a non-class or a nested tuple)
// raises the host's TypeError, with `error` as its context.
bool except_matches(const py::error_already_set& error, py::handle target);

// Turns the C++ exception being handled into the pending Python error; call
// it only from inside a catch block.
void restore_current_exception() noexcept;

// Runs `body` and turns every C++ exception into the pending Python error.
// Returns the new reference `body` produced, or nullptr on error.
template <class Body> PyObject* guarded(Body&& body) noexcept {
  try {
    py::object result = body();
    if (!result && !PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "native call returned no value");
    }
    return result.release().ptr();
  } catch (...) {
    restore_current_exception();
  }
  return nullptr;
}

// The same, for bodies whose empty result means "nothing" rather than an
// error: returns nullptr without a pending error then.
template <class Body> PyObject* guarded_optional(Body&& body) noexcept {
  try {
    return body().release().ptr();
  } catch (...) {
    restore_current_exception();
  }
  return nullptr;
}

// The same for entry points that report failure as -1.
template <class Body> int guarded_status(Body&& body) noexcept {
  try {
    body();
    return 0;
  } catch (...) {
    restore_current_exception();
  }
  return -1;
}

} // namespace interop
