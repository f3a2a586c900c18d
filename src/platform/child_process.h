// Running a program as a child process: no shell, standard input from the
// null device, standard output and standard error captured, and a time
// limit after which the child (and anything it started in its process
// group) is killed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "platform/result.h"

namespace tvk::platform {

struct ProgramRun {
  enum class End { Exited, Signalled, TimedOut };
  End end = End::Exited;
  int code = 0;  // Exited: the exit status; Signalled: the signal number
  std::string out;
  std::string err;
  bool ok() const { return end == End::Exited && code == 0; }
};

struct ProgramRequest {
  std::string program;            // a path; it is not looked up on PATH
  std::vector<std::string> args;  // after the program's own name
  std::chrono::milliseconds limit{30000};
  // Each stream keeps at most this many bytes; the rest is read and dropped
  // so the child never blocks on a full pipe.
  std::size_t max_bytes = 64 * 1024;
};

class ChildProcesses {
 public:
  virtual ~ChildProcesses() = default;
  // Blocks until the child has ended (or was killed at the limit). Fails
  // only when the program could not be started.
  virtual Result<ProgramRun> run(const ProgramRequest& request) = 0;
};

// The posix_spawn implementation every backend uses unless it has its own.
ChildProcesses& posix_child_processes();

}  // namespace tvk::platform
