// What the client remembers between runs: one file per record, directly in
// the data directory. Every call reads or replaces a whole file through the
// atomic writer, so a reader always sees a complete file. Damaged files never
// stop the client: they read as if nothing were stored (a damaged credentials
// file is also deleted, since the user has to sign in again anyway).
//
// Threading: a Store holds no mutable state and takes no lock; any thread may
// call it at any time. Read-modify-write calls (AppendTrafficRecord and the
// login-failure table) are not serialised: of two at the same moment, the
// later replacement wins.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "platform/data_protector.h"
#include "store/lockout.h"
#include "store/records.h"

namespace velmora::store {

inline constexpr size_t kMaxTrafficRecords = 50;

// Identifies sealed credentials: product / format version / record. Part of
// the file format, so the same for every brand and version.
inline constexpr std::string_view kCredentialsEntropy = "Velmora/v01/credentials";
static_assert(kCredentialsEntropy.size() == 23);

inline const Error kErrIncompleteCredentials = Error::New("store: 凭据不完整，拒绝保存");
inline const Error kErrEmptySubscription = Error::New("store: 订阅内容为空，拒绝缓存");

struct Subscription {
  std::string Config;  // exactly as downloaded
  SubscriptionMeta Meta;
};

// Collaborators a test replaces; unset members get the real ones.
struct Options {
  std::shared_ptr<const platform::DataProtector> protector;
  std::function<WallTime()> now;
};

class Store {
 public:
  // A default logger writes through the process default.
  static Store New(std::string data_dir, log::Logger logger = {}, Options options = {});

  const std::string& DataDir() const { return data_dir_; }

  Error SaveCredentials(const Credentials& c) const;
  std::optional<Credentials> LoadCredentials() const;
  void ClearCredentials() const;

  Error SaveSubscription(std::string_view config, SubscriptionMeta meta) const;
  std::optional<Subscription> LoadSubscription() const;
  void ClearSubscription() const;

  void SaveSettings(const Settings& s) const;
  Settings LoadSettings() const;

  void SavePendingOrder(const PendingOrder& o) const;
  std::optional<PendingOrder> LoadPendingOrder() const;
  void ClearPendingOrder() const;

  void AppendTrafficRecord(const TrafficRecord& r) const;
  // Newest first, at most kMaxTrafficRecords.
  std::vector<TrafficRecord> TrafficHistory() const;
  void ClearTrafficHistory() const;

  void SaveNodeList(const NodeList& l) const;
  std::optional<NodeList> LoadNodeList() const;
  void ClearNodeList() const;

  // The login-failure table. An address that is empty once normalised is
  // never recorded and always has the all-zero state.
  LoginState LoginStateFor(std::string_view email) const;
  // lockout_reported: the panel said it locked the account itself.
  LoginState RecordLoginFailure(std::string_view email, bool lockout_reported) const;
  void ClearLoginFailures(std::string_view email) const;

  WallTime Now() const { return now_(); }

 private:
  using LockoutTable = std::map<std::string, LoginState>;

  Store(std::string data_dir, log::Logger logger, Options options);

  std::string path(std::string_view name) const;
  // Decodes the file with decode; false (with a log line unless the file is
  // missing) when it cannot be read or decoded.
  bool readJSONWith(std::string_view name, const std::function<Error(const json::Json&)>& decode) const;
  // Fills dest field by field, keeping what was read before a problem.
  template <typename T>
  bool readJSON(std::string_view name, T& dest) const {
    return readJSONWith(name, [&dest](const json::Json& j) { return FromJSON(j, dest); });
  }
  Error writeJSON(std::string_view name, const json::Json& value) const;
  void remove(std::string_view name, std::string_view failure_message) const;

  Result<std::string> protect(std::string_view plain) const;
  Result<std::string> unprotect(std::string_view sealed) const;

  LockoutTable loadLockoutTable() const;
  void saveLockoutTable(LockoutTable table) const;

  std::string data_dir_;
  log::Logger log_;
  std::shared_ptr<const platform::DataProtector> protector_;
  std::function<WallTime()> now_;
};

}  // namespace velmora::store
