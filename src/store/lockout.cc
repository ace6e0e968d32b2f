#include "store/lockout.h"

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "store/store.h"

namespace velmora::store {

namespace {

constexpr char kLockoutFile[] = "lockout.json";

// Panel wording that means the server itself refused further attempts.
constexpr std::string_view kLockoutFragments[] = {"锁定", "尝试次数", "次数过多", "稍后再试", "请稍后", "已被限制"};

int64_t UnixSeconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

WallTime FromUnix(int64_t s) { return WallTime(std::chrono::seconds(s)); }

json::Json ToJSON(const LoginState& v) {
  json::Json j = json::Json::object();
  j["failures"] = v.Failures;
  j["locked_until"] = v.LockedUntil;
  j["updated_at"] = v.UpdatedAt;
  return j;
}

Error FromJSON(const json::Json& j, LoginState& out) {
  return json::Reader(j, "login state")
      .Int("failures", out.Failures)
      .Int("locked_until", out.LockedUntil)
      .Int("updated_at", out.UpdatedAt)
      .Err();
}

bool Stale(const LoginState& s, int64_t now) { return s.UpdatedAt < now - kLockoutEntryLifetime.count(); }

bool LockRanOut(const LoginState& s, int64_t now) { return s.LockedUntil > 0 && now >= s.LockedUntil; }

}  // namespace

bool LoginState::Locked(WallTime now) const { return LockedUntil >= 1 && now < FromUnix(LockedUntil); }

std::chrono::seconds LoginState::RemainingLock(WallTime now) const {
  if (!Locked(now)) return std::chrono::seconds(0);
  return std::chrono::duration_cast<std::chrono::seconds>(FromUnix(LockedUntil) - now);
}

int LoginState::RemainingAttempts(WallTime now) const {
  if (Locked(now)) return 0;
  return std::max(0, kLockoutFailures - Failures);
}

bool LoginState::ShouldWarn(WallTime now) const { return !Locked(now) && Failures >= kWarnFromFailures; }

std::string NormalizeEmail(std::string_view email) { return text::ToLowerASCII(text::TrimSpace(email)); }

bool LooksLikeLockout(std::string_view message) {
  if (message.empty()) return false;
  for (std::string_view fragment : kLockoutFragments) {
    if (message.find(fragment) != std::string_view::npos) return true;
  }
  return false;
}

Store::LockoutTable Store::loadLockoutTable() const {
  LockoutTable table;
  bool ok = readJSONWith(kLockoutFile, [&table](const json::Json& doc) -> Error {
    json::Reader r(doc, "lockout");
    if (Error e = r.Err()) return e;
    const json::Json* entries = r.Field("entries");
    if (!entries) return {};
    if (!entries->is_object()) return Error::New("json: lockout: entries is not an object");
    for (const auto& [email, value] : entries->items()) {
      LoginState s;
      if (Error e = FromJSON(value, s)) return e;
      table[email] = s;
    }
    return {};
  });
  if (!ok) return {};
  // Failures from long ago no longer count, even before the next save
  // removes them: otherwise one new failure could lock an address whose
  // earlier attempts were hours ago.
  const int64_t now = UnixSeconds(now_());
  std::erase_if(table, [now](const auto& entry) { return Stale(entry.second, now); });
  return table;
}

void Store::saveLockoutTable(LockoutTable table) const {
  const int64_t now = UnixSeconds(now_());
  std::erase_if(table, [now](const auto& entry) { return Stale(entry.second, now); });
  json::Json entries = json::Json::object();
  for (const auto& [email, state] : table) entries[email] = ToJSON(state);
  json::Json doc = json::Json::object();
  doc["entries"] = std::move(entries);
  if (Error e = writeJSON(kLockoutFile, doc)) log_.Warn("保存登录风控状态失败", {{"err", e}});
}

LoginState Store::LoginStateFor(std::string_view email) const {
  const std::string key = NormalizeEmail(email);
  if (key.empty()) return {};
  LockoutTable table = loadLockoutTable();
  auto it = table.find(key);
  if (it == table.end() || LockRanOut(it->second, UnixSeconds(now_()))) return {};
  return it->second;
}

LoginState Store::RecordLoginFailure(std::string_view email, bool lockout_reported) const {
  const std::string key = NormalizeEmail(email);
  if (key.empty()) return {};
  const int64_t now = UnixSeconds(now_());
  LockoutTable table = loadLockoutTable();
  LoginState s = table[key];
  if (LockRanOut(s, now)) s = LoginState{};
  if (lockout_reported) {
    s.Failures = kLockoutFailures;
  } else if (s.Failures < std::numeric_limits<int>::max()) {
    ++s.Failures;
  }
  // A failure while still locked renews the lock for a full period.
  if (s.Failures >= kLockoutFailures) s.LockedUntil = now + kLockDuration.count();
  s.UpdatedAt = now;
  table[key] = s;
  saveLockoutTable(std::move(table));
  return s;
}

void Store::ClearLoginFailures(std::string_view email) const {
  const std::string key = NormalizeEmail(email);
  if (key.empty()) return;
  LockoutTable table = loadLockoutTable();
  if (table.erase(key) == 0) return;
  saveLockoutTable(std::move(table));
}

}  // namespace velmora::store
