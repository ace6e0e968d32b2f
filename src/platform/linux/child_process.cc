/*
 * Starts and watches child processes on Linux. ChildProcess::Start forks on the Spawner thread,
 * and the child does several things before exec: it moves into its own process group, asks to be
 * killed when the client dies, takes /dev/null as stdin and sends stdout and stderr to a pipe, a
 * file or /dev/null. A close-on-exec pipe carries errno back if exec fails. Each started process
 * is tracked through a pidfd. The exit status is collected exactly once under Impl::mu, and Kill,
 * WaitFor and Reap all take that mutex. Read and ProcessWatch::Wait block in poll on the process's
 * fd and an eventfd, and StopReading or Cancel write to that eventfd to wake them.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/child_process.h"

namespace velmora::platform {

namespace {

// Captures errno at the call, so it must come right after the failing system call, before anything
// else can change errno.
Error Errno(std::string_view what) { return SystemErrorOf(errno, what); }

// Calls the raw syscall, which returns -1 with errno set on failure; the fd becomes readable once
// the process ends.
int PidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Resets fd to -1 after closing, so calling it again on the same variable is a no-op.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The kernel ties PR_SET_PDEATHSIG to the thread that forked, not to the
// process: a child forked from a short-lived worker would be killed when that
// worker ends. Every fork therefore happens on this one thread, which lives
// exactly as long as the process.
class Spawner {
 public:
  static Spawner& Get() {
    static Spawner* instance = new Spawner();  // never destroyed, see above
    return *instance;
  }

  // Blocks until the spawner thread has run fn. req lives on the caller's stack, and it stays
  // valid because this call does not return before done is set.
  void Run(const std::function<void()>& fn) {
    Request req{&fn};
    std::unique_lock lock(mu_);
    queue_.push_back(&req);
    cv_.notify_all();
    // A single condition variable serves both the loop waiting for work and every caller waiting
    // for its done flag, which is why every signal uses notify_all.
    cv_.wait(lock, [&] { return req.done; });
  }

 private:
  struct Request {
    const std::function<void()>* fn;
    bool done = false;
  };

  Spawner() {
    std::thread([this] { Loop(); }).detach();
  }

  // Runs one request at a time, and fn runs without the lock held, so new callers can queue up
  // while a fork is in progress.
  void Loop() {
    for (;;) {
      Request* req;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !queue_.empty(); });
        req = queue_.front();
        queue_.pop_front();
      }
      (*req->fn)();
      std::lock_guard lock(mu_);
      req->done = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

// A name that contains a slash is used as given. Otherwise each PATH entry is tried in order, and
// an empty entry means the current directory. For example, with PATH "/usr/local/bin::/bin" and
// name "ip", the checks are /usr/local/bin/ip, ./ip, then /bin/ip. When PATH is unset,
// "/usr/bin:/bin" is searched.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  for (const std::string& dir : text::Split(path ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = (std::filesystem::path(dir.empty() ? "." : dir) / name).string();
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return Fail(SystemErrorOf(ENOENT, fmt::format("{} not found in PATH", name)));
}

}  // namespace

// Reports a signal ahead of an exit code. For example, a code of 2 with no signal gives "exit
// status 2".
Error ExitStatus::Err() const {
  if (Success()) return {};
  if (signal != 0) {
    std::string name = text::ToLowerASCII(::strsignal(signal));
    return Error::New(fmt::format("signal: {}", name));
  }
  return Error::New(fmt::format("exit status {}", code));
}

// ---------------------------------------------------------------------------

Result<OutputFile> OutputFile::Open(const std::string& path, Mode mode, unsigned perm) {
  // Always appending: the host notes its own lines into the file the core
  // writes to, and neither may overwrite the other.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_APPEND | (mode == Mode::kTruncate ? O_TRUNC : 0);
  // O_NOFOLLOW makes the open fail if the last path component is a symlink. perm applies only when
  // the file is created.
  int fd = ::open(path.c_str(), flags, static_cast<mode_t>(perm));
  if (fd < 0) return Fail(SystemErrorOf(errno, fmt::format("open {}", path)));
  // Running as root, a newly created log would belong to root. It is given to the owner of its
  // directory, so the ordinary user can read it later.
  if (::geteuid() == 0) {
    struct stat file_info {}, dir_info {};
    std::string dir = std::filesystem::path(path).parent_path().string();
    if (dir.empty()) dir = ".";
    if (::fstat(fd, &file_info) == 0 && ::stat(dir.c_str(), &dir_info) == 0 &&
        file_info.st_uid != dir_info.st_uid) {
      // Best effort: without it the log stays readable by the administrator only.
      (void)::fchown(fd, dir_info.st_uid, dir_info.st_gid);
    }
  }
  return OutputFile(fd);
}

// The moved-from object gets fd -1, so its destructor closes nothing.
OutputFile::OutputFile(OutputFile&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

OutputFile& OutputFile::operator=(OutputFile&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

OutputFile::~OutputFile() { Close(); }

void OutputFile::Close() { CloseFd(fd_); }

// Loops over short writes and retries on EINTR until every byte is written.
Error OutputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// ---------------------------------------------------------------------------

struct ChildProcess::Impl {
  // pidfd becomes readable when the process ends. out_fd is the read end of the output pipe, or
  // -1. wake_fd is an eventfd that StopReading writes to.
  int pid = 0;
  int pidfd = -1;
  int out_fd = -1;
  int wake_fd = -1;
  std::mutex mu;
  bool reaped = false;
  ExitStatus status;

  ~Impl() {
    CloseFd(pidfd);
    CloseFd(out_fd);
    CloseFd(wake_fd);
  }

  // Collects the exit status of an ended process (once).
  ExitStatus Reap() {
    std::lock_guard lock(mu);
    // Once reaped, the pid may already belong to another process, so waitpid must never run again;
    // the cached status is returned instead.
    if (reaped) return status;
    int st = 0;
    // Blocks until the process has ended; callers reach this only after the pidfd reported the
    // end, or after a kill.
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    // Exactly one of signal and code is set; a process killed by SIGKILL leaves code at its
    // default.
    if (WIFSIGNALED(st)) {
      status.signal = WTERMSIG(st);
    } else {
      status.code = WEXITSTATUS(st);
    }
    reaped = true;
    return status;
  }
};

ChildProcess::ChildProcess(std::unique_ptr<Impl> impl) : impl_(std::move(impl)), pid_(impl_->pid) {}

ChildProcess::~ChildProcess() {
  if (!impl_) return;
  // A process we may not signal (it became the administrator's) is left to
  // end by itself; blocking here could hang the client.
  if (!Kill()) Wait();
}

// Fails without starting anything when the program cannot be resolved, a pipe or /dev/null cannot
// be opened, fork fails, or exec fails in the child.
Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  auto resolved = options.search_path ? LookPath(options.program) : Result<std::string>(options.program);
  if (!resolved) return Fail(resolved.error());
  const std::string program = *resolved;

  // argv[0] is the program name as the caller gave it, not the resolved path. argv points into
  // argv_store, which must outlive execv.
  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  auto impl = std::make_unique<Impl>();
  Error err;
  // The lambda captures locals by reference; this works because Run does not return until the
  // lambda has finished.
  Spawner::Get().Run([&] {
    int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    int out_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};
    // Closes everything except out_pipe[0]. That end is either handed to impl or closed explicitly
    // on each error path.
    auto cleanup = [&] {
      CloseFd(null_in);
      CloseFd(null_out);
      CloseFd(out_pipe[1]);
      CloseFd(exec_pipe[0]);
      CloseFd(exec_pipe[1]);
    };
    if (null_in < 0 || null_out < 0) {
      err = Errno("open /dev/null");
      return cleanup();
    }
    if (options.output == ProcessOptions::Output::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
      err = Errno("pipe");
      return cleanup();
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
      CloseFd(out_pipe[0]);
      err = Errno("pipe");
      return cleanup();
    }
    // kFile with no output file, or with a closed one, falls back to /dev/null, the same as the
    // default.
    int out_fd = null_out;
    if (options.output == ProcessOptions::Output::kPipe) out_fd = out_pipe[1];
    if (options.output == ProcessOptions::Output::kFile && options.output_file && options.output_file->native() >= 0) {
      out_fd = options.output_file->native();
    }

    // Read before fork, so the child can tell whether its parent died before PR_SET_PDEATHSIG took
    // effect.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls from here to exec.
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the client died before the line above
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::signal(SIGPIPE, SIG_DFL);
      ::dup2(null_in, 0);
      ::dup2(out_fd, 1);
      ::dup2(out_fd, 2);
      ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
      ::execv(program.c_str(), argv.data());
      // Only reached when execv failed. The errno goes to the parent through exec_pipe, and exit
      // code 127 marks the failure.
      int code = errno;
      (void)!::write(exec_pipe[1], &code, sizeof code);
      ::_exit(127);
    }
    if (pid < 0) {
      CloseFd(out_pipe[0]);
      err = Errno("fork");
      return cleanup();
    }
    ::setpgid(pid, pid);  // also here, so Kill reaches the group even if it comes first
    // The parent must drop its write end. Otherwise the read below would never see end-of-file
    // after a successful exec closes the child's copy.
    CloseFd(exec_pipe[1]);
    int code = 0;
    ssize_t n;
    // Reading 0 bytes means exec succeeded and the close-on-exec pipe closed. Reading a full int
    // means exec failed with that errno.
    while ((n = ::read(exec_pipe[0], &code, sizeof code)) < 0 && errno == EINTR) {
    }
    impl->pid = pid;
    // The failed child has already called _exit, so Reap returns promptly and no zombie is left
    // behind.
    if (n == sizeof code) {
      impl->Reap();
      CloseFd(out_pipe[0]);
      err = SystemErrorOf(code, fmt::format("start {}", program));
      return cleanup();
    }
    impl->out_fd = out_pipe[0];
    cleanup();
  });
  if (err) return Fail(err);

  // The child has not been reaped yet, so its pid cannot have been reused before the pidfd is
  // opened.
  impl->pidfd = PidfdOpen(impl->pid);
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->pidfd < 0 || impl->wake_fd < 0) {
    Error e = Errno("pidfd_open");
    ::kill(-impl->pid, SIGKILL);
    impl->Reap();
    return Fail(e);
  }
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::move(impl)));
}

// Returns 0 at end of output, when there is no output pipe, or once StopReading has been called.
// It blocks until one of these happens or data arrives.
Result<size_t> ChildProcess::Read(char* buf, size_t size) {
  if (impl_->out_fd < 0) return 0;
  for (;;) {
    pollfd fds[2] = {{impl_->out_fd, POLLIN, 0}, {impl_->wake_fd, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("poll"));
    }
    // The wake event is checked first, so StopReading ends the read even when output is still
    // waiting.
    if (fds[1].revents) return 0;
    ssize_t n = ::read(impl_->out_fd, buf, size);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Errno("read"));
    }
    return static_cast<size_t>(n);
  }
}

void ChildProcess::StopReading() {
  uint64_t one = 1;
  (void)!::write(impl_->wake_fd, &one, sizeof one);
}

void ChildProcess::CloseOutput() { CloseFd(impl_->out_fd); }

// Waits in 24-hour slices until the process ends, so it never returns without a status.
ExitStatus ChildProcess::Wait() {
  for (;;) {
    if (auto st = WaitFor(std::chrono::hours(24))) return *st;
  }
}

// Returns the cached status at once after a reap. Otherwise it polls the pidfd until the deadline
// and reaps when the pidfd becomes readable.
std::optional<ExitStatus> ChildProcess::WaitFor(Duration d) {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return impl_->status;
  }
  auto deadline = Clock::now() + d;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd fd{impl_->pidfd, POLLIN, 0};
    // The timeout is clamped to 2^30 ms, about 12.4 days, so it fits poll's int. A negative
    // remaining time was already raised to 0, which makes poll check without waiting.
    int r = ::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) return impl_->Reap();
    return std::nullopt;
  }
}

// Holding mu while checking reaped ensures that no signal goes to a pid that Reap has already
// released for reuse. The whole process group is tried first, then the single pid.
Error ChildProcess::Kill() {
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return kErrProcessFinished;
  if (::kill(-impl_->pid, SIGKILL) == 0) return {};
  if (::kill(impl_->pid, SIGKILL) == 0) return {};
  return Errno(fmt::format("kill {}", impl_->pid));
}

// Output is always collected through a pipe. When ctx finishes, the child is killed, which ends
// the pipe and lets the read loop finish.
Result<RunResult> RunAndCollect(const Context& ctx, const ProcessOptions& options) {
  ProcessOptions opts = options;
  opts.output = ProcessOptions::Output::kPipe;
  if (ctx.Done()) return Fail(ctx.Err());
  auto child = ChildProcess::Start(opts);
  if (!child) return Fail(child.error());
  ChildProcess* proc = child->get();
  auto reg = ctx.OnDone([proc] { proc->Kill(); });
  RunResult result;
  char buf[16384];
  for (;;) {
    auto n = proc->Read(buf, sizeof buf);
    // A read error ends collection just as end-of-file does; the process is still waited for.
    if (!n || *n == 0) break;
    result.output.append(buf, *n);
  }
  result.status = proc->Wait();
  // The registration is dropped before ctx is checked, so the kill callback cannot run after proc
  // is destroyed.
  reg.Reset();
  // A cancelled run reports the context's error, and the output collected so far is discarded.
  if (ctx.Done()) return Fail(ctx.Err());
  return result;
}

// ---------------------------------------------------------------------------

Result<std::unique_ptr<ProcessWatch>> ProcessWatch::Open(int pid) {
  // Zero and negative pids are rejected as ESRCH before any pidfd is opened.
  if (pid <= 0) return Fail(SystemErrorOf(ESRCH, fmt::format("pidfd_open {}", pid)));
  int pidfd = PidfdOpen(pid);
  if (pidfd < 0) return Fail(Errno(fmt::format("pidfd_open {}", pid)));
  int wakefd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakefd < 0) {
    Error e = Errno("eventfd");
    ::close(pidfd);
    return Fail(e);
  }
  return std::unique_ptr<ProcessWatch>(new ProcessWatch(pidfd, wakefd));
}

ProcessWatch::~ProcessWatch() {
  CloseFd(pidfd_);
  CloseFd(wakefd_);
}

// Returns true only when the watched process has ended. It returns false after Cancel or when poll
// fails.
bool ProcessWatch::Wait() {
  for (;;) {
    pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wakefd_, POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (fds[0].revents) return true;
    return false;
  }
}

void ProcessWatch::Cancel() {
  uint64_t one = 1;
  (void)!::write(wakefd_, &one, sizeof one);
}

int CurrentProcessID() { return static_cast<int>(::getpid()); }

}  // namespace velmora::platform
