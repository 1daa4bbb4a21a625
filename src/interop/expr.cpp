/*
 * Evaluates a small subset of Python expressions straight to objects, in one pass from left to
 * right and with no syntax tree. evaluate makes a Parser for one text; parse calls expression,
 * which reads an atom and applies each attribute or subscript that follows to the value so far,
 * calling itself for the items of a subscript. The methods share the cursor pos_, which only moves
 * forward.
 */
#include "interop/expr.h"

#include <cctype>
#include <string>
#include <vector>

namespace interop {
namespace {

class Parser {
public:
  Parser(const char* text, std::initializer_list<py::handle> namespaces)
      : text_(text), pos_(text), namespaces_(namespaces) {}

  py::object parse() {
    py::object value = expression();
    skip_space();
    // Without this check "1 2" would give 1 and the rest would be dropped unnoticed.
    if (*pos_ != '\0')
      fail("unexpected text");
    return value;
  }

private:
  [[noreturn]] void fail(const char* what) {
    PyErr_Format(PyExc_SyntaxError, "%s at offset %d in declaration %R", what,
                 static_cast<int>(pos_ - text_), py::str(text_).ptr());
    throw_error();
  }

  void skip_space() {
    while (*pos_ == ' ')
      ++pos_;
  }

  bool accept(char c) {
    // Spaces are skipped even when `c` does not follow; only a match consumes `c`.
    skip_space();
    if (*pos_ != c)
      return false;
    ++pos_;
    return true;
  }

  void expect(char c) {
    if (!accept(c))
      fail("expected punctuation");
  }

  py::object expression() {
    py::object value = atom();
    for (;;) {
      // For "Optional[Dict[str, Any]]" the atom is Optional, the bracket starts a nested call that
      // yields Dict[str, Any], and that object becomes the key.
      if (accept('.')) {
        std::string name = identifier();
        value = steal(PyObject_GetAttrString(value.ptr(), name.c_str()));
      } else if (accept('[')) {
        std::vector<py::object> items;
        bool trailing_comma = false;
        do {
          skip_space();
          if (*pos_ == ']')
            break;
          items.push_back(expression());
          // "X[a]" passes a itself, but "X[a,]" passes a one-item tuple: the second round stops at
          // the bracket with the flag still true.
          trailing_comma = accept(',');
        } while (trailing_comma);
        expect(']');
        py::object key;
        if (items.size() == 1 && !trailing_comma) {
          key = items[0];
        } else {
          key = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
          for (size_t i = 0; i < items.size(); ++i) {
            // The tuple takes over the item's reference, hence the release().
            PyTuple_SET_ITEM(key.ptr(), static_cast<Py_ssize_t>(i), items[i].release().ptr());
          }
        }
        value = steal(PyObject_GetItem(value.ptr(), key.ptr()));
      } else {
        return value;
      }
    }
  }

  std::string identifier() {
    skip_space();
    const char* start = pos_;
    while (std::isalnum(static_cast<unsigned char>(*pos_)) || *pos_ == '_')
      ++pos_;
    if (start == pos_)
      fail("expected a name");
    return std::string(start, pos_);
  }

  py::object atom() {
    skip_space();
    char c = *pos_;
    if (c == '\'' || c == '"')
      return quoted(c);
    if (c == '[') {
      ++pos_;
      expect(']');
      return new_list();
    }
    if (c == '{') {
      ++pos_;
      expect('}');
      return new_dict();
    }
    // The tests stop at the first mismatch, so they do not read past the end of the text.
    if (c == '.' && pos_[1] == '.' && pos_[2] == '.') {
      pos_ += 3;
      return borrow(Py_Ellipsis);
    }
    if (c == '-' || std::isdigit(static_cast<unsigned char>(c)))
      return number();
    // The three constants are compared before any lookup, so a namespace entry cannot replace
    // them.
    std::string name = identifier();
    if (name == "None")
      return borrow(Py_None);
    if (name == "True")
      return borrow(Py_True);
    if (name == "False")
      return borrow(Py_False);
    return lookup(name);
  }

  py::object quoted(char quote) {
    ++pos_;
    std::string text;
    while (*pos_ != quote) {
      if (*pos_ == '\0')
        fail("unterminated text");
      // The character after a backslash is taken as it stands, so an escaped quote does not end
      // the text.
      if (*pos_ == '\\' && pos_[1] != '\0')
        ++pos_;
      text.push_back(*pos_++);
    }
    ++pos_;
    return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
  }

  py::object number() {
    const char* start = pos_;
    if (*pos_ == '-')
      ++pos_;
    // A dot makes the number a float: "0.7" goes through stod, while "-3" becomes a Python integer
    // and is not bound to the range of a C type.
    bool is_float = false;
    while (std::isdigit(static_cast<unsigned char>(*pos_)) || *pos_ == '.') {
      if (*pos_ == '.')
        is_float = true;
      ++pos_;
    }
    std::string digits(start, pos_);
    if (digits == "-" || digits.empty())
      fail("expected a number");
    if (is_float)
      return steal(PyFloat_FromDouble(std::stod(digits)));
    return steal(PyLong_FromString(digits.c_str(), nullptr, 10));
  }

  py::object lookup(const std::string& name) {
    py::str key(name);
    for (py::handle scope : namespaces_) {
      if (!scope)
        continue;
      // The first namespace that has the name wins. Null without an error means it is absent here,
      // and the search goes on to the next one.
      PyObject* found = PyDict_GetItemWithError(scope.ptr(), key.ptr());
      if (found != nullptr)
        return borrow(found);
      if (PyErr_Occurred())
        throw_error();
    }
    PyObject* builtins = PyEval_GetBuiltins();
    PyObject* found = builtins ? PyDict_GetItemWithError(builtins, key.ptr()) : nullptr;
    if (found != nullptr)
      return borrow(found);
    if (PyErr_Occurred())
      throw_error();
    PyErr_Format(PyExc_NameError, "name '%s' is not defined", name.c_str());
    throw_error();
  }

  const char* text_;
  const char* pos_;
  std::initializer_list<py::handle> namespaces_;
};

} // namespace

py::object evaluate(const char* expression, std::initializer_list<py::handle> namespaces) {
  return Parser(expression, namespaces).parse();
}

} // namespace interop
