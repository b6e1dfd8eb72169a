// What an encoding returns when its output is not the answer: the packed text
// of an error the reference would catch, as serialize._dump writes it.
#pragma once

#include "utils/utils.hpp"

#include <string>
#include <string_view>

namespace pemu::encoder {

Ref bytes_object(const Bytes& packed);
Ref packed_text(std::string_view text);

// The pending exception, unless it is a KeyboardInterrupt: that one stays set and
// is thrown on, since the reference lets it through.
Ref take_exception();

// serialize._error_text: "<unrepresentable T: ErrorType: message>".
std::string error_text(PyObject* value, PyObject* error);

// The packed error_text, or the kept "<unrepresentable>" when even that can't
// be made (memory may be out).
Ref error_result(PyObject* value, PyObject* error);

// The text of an error the reference would catch, without the error itself:
// "<unrepresentable T: ErrorType>".
Ref error_type_result(PyObject* value, std::string_view error_type);

}  // namespace pemu::encoder
