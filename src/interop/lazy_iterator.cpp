#include "interop/lazy_iterator.h"

namespace interop {
namespace {

struct LazyIterator {
  PyObject_HEAD Producer* producer; // nullptr once finished
  PyObject* name;
  PyObject* qualname;
  int started;
  int running;
  PyObject* weakreflist;
};

inline LazyIterator* as_iterator(PyObject* obj) {
  return reinterpret_cast<LazyIterator*>(obj);
}

PyTypeObject lazy_iterator_type_object{};

void finish(LazyIterator* it) {
  Producer* producer = it->producer;
  // The field is cleared before the delete because destroying the producer may release Python
  // objects and run code that comes back to this iterator, which must then look finished. A second
  // call deletes null, which does nothing.
  it->producer = nullptr;
  delete producer;
}

[[gnu::cold]] void error_already_executing() {
  PyErr_SetString(PyExc_ValueError, "generator already executing");
}

// A StopIteration that escapes the body is turned into a RuntimeError, as
// the host does for a generator.
[[gnu::cold]] void convert_stop_iteration() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr)
    PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  PyErr_SetString(PyExc_RuntimeError, "generator raised StopIteration");
  PyObject *type2, *value2, *traceback2;
  PyErr_Fetch(&type2, &value2, &traceback2);
  PyErr_NormalizeException(&type2, &value2, &traceback2);
  if (value != nullptr) {
    // PyException_SetCause and PyException_SetContext each take over a reference, so the single
    // one from the fetch is not enough.
    Py_INCREF(value);
    PyException_SetCause(value2, value);
    PyException_SetContext(value2, value);
  }
  PyErr_Restore(type2, value2, traceback2);
}

// One step of the body; nullptr with no error at the end.
PyObject* step(LazyIterator* it) {
  if (it->running) {
    error_already_executing();
    return nullptr;
  }
  // A finished iterator goes on reporting the end, with no error.
  if (it->producer == nullptr)
    return nullptr;
  it->running = 1;
  it->started = 1;
  PyObject* item = it->producer->next();
  it->running = 0;
  if (item == nullptr) {
    // A normal end has no error pending, and errors other than StopIteration pass through
    // unchanged.
    if (PyErr_Occurred() && PyErr_ExceptionMatches(PyExc_StopIteration))
      convert_stop_iteration();
    finish(it);
  }
  return item;
}

// The interpreter reads null without an error from tp_iternext as the end, so no StopIteration has
// to be set here.
PyObject* iterator_next(PyObject* self) {
  return step(as_iterator(self));
}

// Producer::next takes no argument, so the value is only checked before the start and then
// dropped. Unlike tp_iternext, a method may not return null without an error, so a plain end is
// turned into an explicit StopIteration.
PyObject* iterator_send(PyObject* self, PyObject* value) {
  LazyIterator* it = as_iterator(self);
  if (!it->started && it->producer != nullptr && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  PyObject* item = step(it);
  if (item == nullptr && !PyErr_Occurred())
    PyErr_SetNone(PyExc_StopIteration);
  return item;
}

PyObject* iterator_throw(PyObject* self, PyObject* args) {
  LazyIterator* it = as_iterator(self);
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  if (!PyArg_UnpackTuple(args, "throw", 1, 3, &type, &value, &traceback))
    return nullptr;
#if PY_VERSION_HEX >= 0x030C0000
  // From 3.12 the host deprecates the three-argument form, in these words.
  if (PyTuple_GET_SIZE(args) > 1 &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "the (type, exc, tb) signature of throw() is deprecated, "
                   "use the single-arg signature instead.",
                   1) < 0) {
    return nullptr;
  }
#endif
  if (traceback == Py_None) {
    traceback = nullptr;
  } else if (traceback != nullptr && !PyTraceBack_Check(traceback)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  Py_INCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(traceback);
  if (PyExceptionClass_Check(type)) {
    PyErr_NormalizeException(&type, &value, &traceback);
  } else if (PyExceptionInstance_Check(type)) {
    if (value != nullptr && value != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      goto failed;
    }
    Py_XDECREF(value);
    value = type;
    type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
    if (traceback == nullptr)
      traceback = PyException_GetTraceback(value);
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(type)->tp_name);
    goto failed;
  }
  if (it->running) {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    error_already_executing();
    return nullptr;
  }
  {
    // Raised where the body stands: a body that has not finished does not
    // catch it, so it finishes and the exception goes on to the caller.  A
    // StopIteration leaving a started body is a RuntimeError; from 3.12 one
    // thrown before the body began is raised as it is, since the host's
    // conversion covers only a body that has begun.
    bool inside = it->producer != nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    bool converts = inside && it->started;
#else
    bool converts = inside;
#endif
    PyErr_Restore(type, value, traceback);
    if (inside) {
      if (converts && PyErr_ExceptionMatches(PyExc_StopIteration))
        convert_stop_iteration();
      it->started = 1;
      finish(it);
    }
    return nullptr;
  }
failed:
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return nullptr;
}

// Closing just destroys the producer, so it also works before the first element and after the end.
PyObject* iterator_close(PyObject* self, PyObject*) {
  LazyIterator* it = as_iterator(self);
  if (it->running) {
    error_already_executing();
    return nullptr;
  }
  finish(it);
  Py_RETURN_NONE;
}

int iterator_traverse(PyObject* self, visitproc visit, void* arg) {
  LazyIterator* it = as_iterator(self);
  if (it->producer != nullptr)
    return it->producer->traverse(visit, arg);
  return 0;
}

int iterator_clear(PyObject* self) {
  LazyIterator* it = as_iterator(self);
  // During next() the producer is still in use further up the stack, so it is left alone.
  if (!it->running)
    finish(it);
  return 0;
}

void iterator_dealloc(PyObject* self) {
  LazyIterator* it = as_iterator(self);
  // Untracking comes first so that the collector does not visit an object that is half torn down.
  PyObject_GC_UnTrack(self);
  if (it->weakreflist != nullptr)
    PyObject_ClearWeakRefs(self);
  finish(it);
  Py_CLEAR(it->name);
  Py_CLEAR(it->qualname);
  Py_TYPE(self)->tp_free(self);
}

PyObject* iterator_repr(PyObject* self) {
  return PyUnicode_FromFormat("<generator object %U at %p>", as_iterator(self)->qualname, self);
}

PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(as_iterator(self)->name);
}
PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(as_iterator(self)->qualname);
}
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(as_iterator(self)->running);
}
#if PY_VERSION_HEX >= 0x030B0000
// Paused between two elements: started, not running, not finished.
PyObject* get_suspended(PyObject* self, void*) {
  LazyIterator* it = as_iterator(self);
  return PyBool_FromLong(it->started && !it->running && it->producer != nullptr);
}
#endif
// The body delegates to no other generator.
PyObject* get_yieldfrom(PyObject*, void*) {
  Py_RETURN_NONE;
}

PyGetSetDef iterator_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
#if PY_VERSION_HEX >= 0x030B0000
    {"gi_suspended", get_suspended, nullptr, nullptr, nullptr},
#endif
    {"gi_yieldfrom", get_yieldfrom, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef iterator_methods[] = {
    {"send", iterator_send, METH_O,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", iterator_throw, METH_VARARGS,
     "throw(value)\nthrow(type[,value[,tb]])\n\nRaise exception in generator, return next yielded "
     "value or raise\nStopIteration."},
    {"close", iterator_close, METH_NOARGS, "close() -> raise GeneratorExit inside generator."},
#if PY_VERSION_HEX >= 0x030D0000
    // From 3.13 the generator type is generic (generator[int]).
    {"__class_getitem__", Py_GenericAlias, METH_O | METH_CLASS, "See PEP 585"},
#endif
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject* lazy_iterator_type() {
  PyTypeObject* type = &lazy_iterator_type_object;
  // PyType_Ready sets this flag, so the fields are filled in on the first successful call and
  // later calls return at once.
  if (type->tp_flags & Py_TPFLAGS_READY)
    return type;
  // The static object starts zeroed, and so with a reference count of 0.
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(type), 1);
  type->tp_name = "generator";
  type->tp_basicsize = sizeof(LazyIterator);
  type->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  type->tp_dealloc = iterator_dealloc;
  type->tp_traverse = iterator_traverse;
  type->tp_clear = iterator_clear;
  type->tp_repr = iterator_repr;
  type->tp_iter = PyObject_SelfIter;
  type->tp_iternext = iterator_next;
  type->tp_methods = iterator_methods;
  type->tp_getset = iterator_getset;
  type->tp_weaklistoffset = offsetof(LazyIterator, weakreflist);
  check(PyType_Ready(type));
  return type;
}

} // namespace

py::object make_lazy_iterator(std::unique_ptr<Producer> producer, py::handle name,
                              py::handle qualname) {
  PyTypeObject* type = lazy_iterator_type();
  PyObject* obj = PyType_GenericAlloc(type, 0);
  if (obj == nullptr)
    throw_error();
  LazyIterator* it = as_iterator(obj);
  // The object is zero-filled and already tracked, which is why traverse accepts a null producer.
  // Until release() the unique_ptr still owns the producer, so a failed allocation does not leak
  // it.
  it->producer = producer.release();
  it->name = Py_NewRef(name.ptr());
  it->qualname = Py_NewRef(qualname.ptr());
  return steal(obj);
}

} // namespace interop
