// Identifiers as URL path segments.
#pragma once

#include "interop/object.h"

namespace interop {

// The text form of `value` (format(value, "")), with every byte of its UTF-8
// form other than the unreserved characters (A-Z a-z 0-9 - . _ ~) written as
// "%XX" with upper-case hexadecimal digits, so that it is one path segment.
// "", "." and ".." are refused with ValueError: no encoding keeps them one segment.
py::object path_segment(py::handle value);

} // namespace interop
