// PyTcpClient and PyTcpStream: a device over TCP, its commands and the raw chunks it sends.
#pragma once

#include "python/py_class.hpp"

namespace tevo::py {

extern class_def tcp_client_class;
extern class_def tcp_stream_class;

}  // namespace tevo::py
