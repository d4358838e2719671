#pragma once

#include "python/py_class.hpp"

namespace tevo::py {

extern class_def message_parser_class;
extern class_def message_stream_class;

}  // namespace tevo::py
