#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "platform/child_process.h"
#include "platform/elevator.h"

namespace velmora::platform {

namespace {

// The line the elevated copy writes on standard output once it runs.
constexpr std::string_view kStartedLine = "velmora-elevated-started";
// pkexec's exit status when the user dismissed the authentication dialog.
constexpr int kDismissedStatus = 126;
// What we keep of pkexec's own complaints for the error message.
constexpr size_t kMaxComplaint = 4096;

class PkexecProcess final : public ElevatedProcess {
 public:
  explicit PkexecProcess(std::unique_ptr<ChildProcess> child) : child_(std::move(child)) {}
  int Pid() const override { return child_->Pid(); }
  bool Running() override { return !child_->WaitFor(Duration::zero()); }
  bool WaitFor(Duration d) override { return child_->WaitFor(d).has_value(); }

 private:
  std::unique_ptr<ChildProcess> child_;
};

class PkexecElevator final : public Elevator {
 public:
  Result<std::unique_ptr<ElevatedProcess>> Start(const Context& ctx, const std::string& exe,
                                                 const std::vector<std::string>& args) override {
    ProcessOptions opts;
    opts.program = "pkexec";
    opts.search_path = true;
    opts.args.push_back(exe);
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.output = ProcessOptions::Output::kPipe;
    if (ctx.Done()) return Fail(ctx.Err());
    auto child = ChildProcess::Start(opts);
    if (!child) return Fail(child.error());
    ChildProcess* proc = child->get();
    // Before the prompt is answered pkexec still runs with our real user id,
    // so a kill reaches it; afterwards nothing is left to cancel.
    auto reg = ctx.OnDone([proc] {
      proc->Kill();
      proc->StopReading();
    });

    std::string pending, complaint;
    char buf[4096];
    for (;;) {
      auto n = proc->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      pending.append(buf, *n);
      size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string_view line = text::TrimSpace(std::string_view(pending).substr(0, nl));
        if (line == kStartedLine) {
          reg.Reset();
          return std::unique_ptr<ElevatedProcess>(new PkexecProcess(std::move(*child)));
        }
        if (!line.empty() && complaint.size() < kMaxComplaint) {
          if (!complaint.empty()) complaint += "; ";
          complaint += line;
        }
        pending.erase(0, nl + 1);
      }
    }
    ExitStatus st = proc->Wait();
    reg.Reset();
    if (ctx.Done()) return Fail(ctx.Err());
    if (st.signal == 0 && st.code == kDismissedStatus) return Fail(kErrElevationDismissed);
    if (complaint.empty()) return Fail(Errorf("pkexec: {}", st.Err()));
    return Fail(Errorf("pkexec: {} ({})", complaint, st.Err()));
  }
};

}  // namespace

std::unique_ptr<Elevator> NewElevator() { return std::make_unique<PkexecElevator>(); }

void ReportElevatedStarted() {
  std::string line = std::string(kStartedLine) + "\n";
  (void)!::write(1, line.data(), line.size());
}

}  // namespace velmora::platform
