// A tiny evaluator for the expressions that declaration tables hold:
// annotations such as "Optional[Dict[str, Any]]" and defaults such as
// "None", "0.7", "'free'", "[]" or "DEFAULT_TIMEOUT".
//
// Grammar: literals (None, True, False, integers, floats, quoted texts,
// "...", "[]", "{}"), names, attribute access (a.b) and subscription
// (X[a, b]).  Names are looked up in the given namespaces in order, then in
// the builtins.  The result is a real object, never a text left to resolve.
#pragma once

#include "interop/object.h"

namespace interop {

py::object evaluate(const char* expression, std::initializer_list<py::handle> namespaces);

} // namespace interop
