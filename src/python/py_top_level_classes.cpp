/*
 * Gathers the top-level module's seven classes (three enums, then the parser, the TCP client and
 * each one's stream) into one list.
 */
#include "python/py_top_level_classes.hpp"

#include "python/py_enums.hpp"
#include "python/py_msg_parser.hpp"
#include "python/py_tcp_client.hpp"

namespace tevo::py {

std::span<class_def* const> top_level_classes() {
  // Static, so the returned span stays valid after the function returns.
  static class_def* const classes[] = {
      &msg_type_enum.cls,
      &noise_types_enum.cls,
      &downsampling_operations_enum.cls,
      &message_parser_class,
      &message_stream_class,
      &tcp_client_class,
      &tcp_stream_class,
  };
  return classes;
}

}  // namespace tevo::py
