#pragma once

#include <memory>

#include "proto/msg_parser.hpp"
#include "python/py_class.hpp"

namespace tevo::py {

extern class_def message_parser_class;
extern class_def message_stream_class;

// A copy of the parser of a MessageParser argument, made under an exclusive borrow of it (same
// device, family, unparsed bytes and decoded-message queue). nullptr with the Python error set
// when `o` is no MessageParser or is borrowed elsewhere.
std::shared_ptr<proto::MessageParser> copy_parser_argument(PyObject* o, const char* name);

}  // namespace tevo::py
