// Child processes that cannot outlive the client, and watching processes we
// did not start.
//
// A child runs in its own process group, so that killing it also ends what it
// started, and the system kills it when the client dies, however the client
// ends. Standard output and error are merged into one pipe or one file.
//
// Threading: every ChildProcess method may be called from any thread at any
// time. Any number of threads may Wait at once; Kill never signals a process
// that has already been reaped (its id may belong to someone else by then).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace velmora::platform {

// A file that receives output. Never follows a symbolic link in its last
// component: an elevated process must not be steered into writing elsewhere.
// A file created by the administrator is handed to the owner of its
// directory, so the user who started the elevated process can read it.
class OutputFile {
 public:
  enum class Mode { kTruncate, kAppend };
  static Result<OutputFile> Open(const std::string& path, Mode mode, unsigned perm);
  OutputFile(OutputFile&& o) noexcept;
  OutputFile& operator=(OutputFile&& o) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  Error Write(std::string_view bytes);
  void Close();
  int native() const { return fd_; }

 private:
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

struct ProcessOptions {
  enum class Output { kDiscard, kPipe, kFile };

  // A path, or with search_path a bare name looked up in PATH.
  std::string program;
  std::vector<std::string> args;  // after the program name
  bool search_path = false;
  Output output = Output::kDiscard;
  const OutputFile* output_file = nullptr;  // with kFile; may be closed after Start
};

struct ExitStatus {
  int code = 0;    // exit code when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited

  bool Success() const { return code == 0 && signal == 0; }
  // Empty on success; "exit status 3" or "signal: killed" otherwise.
  Error Err() const;
};

inline const Error kErrProcessFinished = Error::New("process already finished");

class ChildProcess {
 public:
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);
  // Kills the group if the process still runs and reaps it when it can
  // without blocking.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  int Pid() const { return pid_; }

  // Reads merged output (Output::kPipe). 0 at the end of the output or once
  // StopReading was called; a blocked Read returns at once then.
  Result<size_t> Read(char* buf, size_t size);
  void StopReading();
  // Closes our end of the output pipe; only the thread that reads may call
  // it. A process that writes on gets a broken pipe.
  void CloseOutput();

  // Blocks until the process has ended.
  ExitStatus Wait();
  // Waits at most d; nullopt while it still runs.
  std::optional<ExitStatus> WaitFor(Duration d);
  // SIGKILL to the process and its group; kErrProcessFinished once reaped.
  Error Kill();

 private:
  struct Impl;
  explicit ChildProcess(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int pid_ = 0;
};

// Runs a program to its end and returns its merged output, killing it when
// ctx ends first (the result is then ctx's error).
struct RunResult {
  ExitStatus status;
  std::string output;
};
Result<RunResult> RunAndCollect(const Context& ctx, const ProcessOptions& options);

// A process this one did not start, watched until it ends.
class ProcessWatch {
 public:
  // Fails when no such process exists or it cannot be watched.
  static Result<std::unique_ptr<ProcessWatch>> Open(int pid);
  ~ProcessWatch();
  ProcessWatch(const ProcessWatch&) = delete;
  ProcessWatch& operator=(const ProcessWatch&) = delete;

  // Blocks until the process ends (true) or Cancel is called (false).
  bool Wait();
  void Cancel();

 private:
  ProcessWatch(int pidfd, int wakefd) : pidfd_(pidfd), wakefd_(wakefd) {}
  int pidfd_ = -1;
  int wakefd_ = -1;
};

int CurrentProcessID();

}  // namespace velmora::platform
