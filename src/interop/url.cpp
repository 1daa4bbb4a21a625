#include "interop/url.h"

#include <string>

namespace interop {
namespace {

inline bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

} // namespace

py::object path_segment(py::handle value) {
  py::object text = format(value);
  if (!PyUnicode_Check(text.ptr())) {
    raise(PyExc_TypeError, "__format__ must return a str");
  }
  Py_ssize_t size = 0;
  const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr)
    throw_error();
  // An empty segment addresses the collection above it; "." and ".." are
  // dot-segments, which HTTP clients and servers resolve against the path
  // above (and %2E is decoded back to "."): none of them can travel as a
  // segment of its own.
  if (size == 0 || (size == 1 && bytes[0] == '.') ||
      (size == 2 && bytes[0] == '.' && bytes[1] == '.')) {
    PyErr_Format(PyExc_ValueError, "%R cannot be sent as a path segment", text.ptr());
    throw_error();
  }
  Py_ssize_t plain = 0;
  while (plain < size && unreserved(static_cast<unsigned char>(bytes[plain])))
    ++plain;
  if (plain == size) {
    if (PyUnicode_CheckExact(text.ptr()))
      return text;
    return steal(PyUnicode_FromStringAndSize(bytes, size));
  }
  static const char kHex[] = "0123456789ABCDEF";
  std::string out(bytes, static_cast<size_t>(plain));
  out.reserve(static_cast<size_t>(size) * 3);
  for (Py_ssize_t i = plain; i < size; ++i) {
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return steal(PyUnicode_FromStringAndSize(out.data(), static_cast<Py_ssize_t>(out.size())));
}

} // namespace interop
