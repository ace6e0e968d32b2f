// Failed sign-ins counted per e-mail address on this machine: five in a row
// lock the address for an hour, whatever the panel itself does. The table is
// advisory; nothing here can stop a sign-in because of a disk problem.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::store {

inline constexpr int kLockoutFailures = 5;
inline constexpr std::chrono::seconds kLockDuration{3600};
inline constexpr int kWarnFromFailures = 2;
// Entries whose last failure is older than this are dropped when the table is saved.
inline constexpr std::chrono::seconds kLockoutEntryLifetime{7200};

using WallTime = std::chrono::system_clock::time_point;

// The state of one address. The methods take the current time so that
// callers decide which clock counts.
struct LoginState {
  int Failures = 0;         // consecutive failed sign-ins
  int64_t LockedUntil = 0;  // Unix seconds; 0 when not locked
  int64_t UpdatedAt = 0;    // Unix seconds of the last failure

  bool Locked(WallTime now) const;
  // Whole seconds until the lock ends; 0 when not locked.
  std::chrono::seconds RemainingLock(WallTime now) const;
  int RemainingAttempts(WallTime now) const;
  bool ShouldWarn(WallTime now) const;

  bool operator==(const LoginState&) const = default;
};

// Trimmed and lower-cased, so that one address typed two ways shares an entry.
std::string NormalizeEmail(std::string_view email);

// Whether a panel message says that the server itself locked the account.
bool LooksLikeLockout(std::string_view message);

}  // namespace velmora::store
