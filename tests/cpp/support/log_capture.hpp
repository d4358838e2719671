// Collects the log records emitted while an instance lives. The capturing backend is installed
// once per test process, with the maximum level at trace so tests can see every record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tevo::test {

struct captured_record {
  log::level lvl;
  std::string target;
  std::string file;
  std::uint32_t line;
  std::string message;
};

class log_capture {
 public:
  log_capture();
  ~log_capture();
  log_capture(const log_capture&) = delete;
  log_capture& operator=(const log_capture&) = delete;

  // Records so far (a copy: records may arrive from other threads).
  std::vector<captured_record> records() const;
  // Messages only, optionally of one level.
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(log::level lvl) const;
  // Messages that start with the prefix.
  std::vector<std::string> matching(std::string_view prefix) const;
  void clear();
};

}  // namespace tevo::test
