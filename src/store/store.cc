#include "store/store.h"

#include <algorithm>
#include <filesystem>

#include "shell/atomicfile.h"
#include "shell/buildinfo.h"

namespace velmora::store {

namespace {

constexpr unsigned kFileMode = 0600;

constexpr char kCredentialsFile[] = "credentials.dat";
constexpr char kSubscriptionFile[] = "subscription.yaml";
constexpr char kSubscriptionMetaFile[] = "subscription.json";
constexpr char kSettingsFile[] = "settings.json";
constexpr char kPendingOrderFile[] = "pending_order.json";
constexpr char kTrafficHistoryFile[] = "traffic_history.json";
constexpr char kNodeListFile[] = "nodes.json";

// Decoding errors of the credentials file are logged, so they must not quote
// any of its content.
Error DecodeCredentials(std::string_view bytes, Credentials& out) {
  auto doc = json::Parse(bytes);
  if (!doc) return Error::New("json: 不是有效的 JSON 文本");
  if (FromJSON(*doc, out)) return Error::New("json: 字段缺失或类型不对");
  return {};
}

}  // namespace

Store Store::New(std::string data_dir, log::Logger logger, Options options) {
  if (!options.protector) {
    options.protector = platform::NewDataProtector({
        .entropy = std::string(kCredentialsEntropy),
        .app_name = buildinfo::Brand().ID,
    });
  }
  if (!options.now) options.now = [] { return std::chrono::system_clock::now(); };
  return Store(std::move(data_dir), std::move(logger), std::move(options));
}

Store::Store(std::string data_dir, log::Logger logger, Options options)
    : data_dir_(std::move(data_dir)),
      log_(logger.With({{"component", "store"}})),
      protector_(std::move(options.protector)),
      now_(std::move(options.now)) {}

std::string Store::path(std::string_view name) const { return (std::filesystem::path(data_dir_) / name).string(); }

bool Store::readJSONWith(std::string_view name, const std::function<Error(const json::Json&)>& decode) const {
  auto bytes = atomicfile::Read(path(name));
  if (!bytes) {
    if (!IsNotExist(bytes.error())) log_.Warn("读取失败", {{"file", name}, {"err", bytes.error()}});
    return false;
  }
  auto doc = json::Parse(*bytes);
  Error err = doc ? decode(*doc) : doc.error();
  if (err) {
    log_.Warn("内容损坏，忽略", {{"file", name}, {"err", err}});
    return false;
  }
  return true;
}

Error Store::writeJSON(std::string_view name, const json::Json& value) const {
  return atomicfile::Write(path(name), json::Dump(value), kFileMode);
}

void Store::remove(std::string_view name, std::string_view failure_message) const {
  if (Error e = atomicfile::Remove(path(name))) log_.Warn(failure_message, {{"err", e}});
}

// ---- credentials ----

Result<std::string> Store::protect(std::string_view plain) const {
  if (plain.empty()) return Fail(Error::New("store: 待加密内容为空"));
  auto sealed = protector_->Protect(plain);
  if (!sealed) return Fail(Errorf("store: DPAPI 加密失败: {}", sealed.error()));
  return sealed;
}

Result<std::string> Store::unprotect(std::string_view sealed) const {
  if (sealed.empty()) return Fail(Error::New("store: 待解密内容为空"));
  auto plain = protector_->Unprotect(sealed);
  if (!plain) return Fail(Errorf("store: DPAPI 解密失败: {}", plain.error()));
  return plain;
}

Error Store::SaveCredentials(const Credentials& c) const {
  if (!c.Valid()) return kErrIncompleteCredentials;
  std::string plain;
  try {
    // Strict: a credential must come back byte for byte, not with bad UTF-8
    // silently replaced.
    plain = ToJSON(c).dump();
  } catch (const json::Json::exception& e) {
    return Errorf("store: 序列化凭据失败: {}", Error::New(e.what()));
  }
  auto sealed = protect(plain);
  if (!sealed) return sealed.error();
  return atomicfile::Write(path(kCredentialsFile), *sealed, kFileMode);
}

std::optional<Credentials> Store::LoadCredentials() const {
  auto sealed = atomicfile::Read(path(kCredentialsFile));
  if (!sealed) {
    if (!IsNotExist(sealed.error())) log_.Warn("读取凭据文件失败", {{"err", sealed.error()}});
    return std::nullopt;
  }
  auto plain = unprotect(*sealed);
  if (!plain) {
    log_.Warn("凭据无法解密，已清除（需要重新登录）", {{"err", plain.error()}});
    ClearCredentials();
    return std::nullopt;
  }
  Credentials c;
  if (Error e = DecodeCredentials(*plain, c)) {
    log_.Warn("凭据内容损坏，已清除", {{"err", e}});
    ClearCredentials();
    return std::nullopt;
  }
  if (!c.Valid()) {
    ClearCredentials();
    return std::nullopt;
  }
  return c;
}

void Store::ClearCredentials() const { remove(kCredentialsFile, "删除凭据文件失败"); }

// ---- subscription ----

Error Store::SaveSubscription(std::string_view config, SubscriptionMeta meta) const {
  if (config.empty()) return kErrEmptySubscription;
  if (Error e = atomicfile::Write(path(kSubscriptionFile), config, kFileMode)) {
    return Errorf("store: 缓存订阅失败: {}", e);
  }
  meta.SourceURL = SourceOrigin(meta.SourceURL);
  if (Error e = writeJSON(kSubscriptionMetaFile, ToJSON(meta))) return Errorf("store: 缓存订阅元数据失败: {}", e);
  return {};
}

std::optional<Subscription> Store::LoadSubscription() const {
  auto config = atomicfile::Read(path(kSubscriptionFile));
  if (!config) {
    if (!IsNotExist(config.error())) log_.Warn("读取订阅缓存失败", {{"err", config.error()}});
    return std::nullopt;
  }
  if (config->empty()) return std::nullopt;

  Subscription out{std::move(*config), {}};
  // Metadata problems never make the cached configuration unusable.
  if (auto meta = atomicfile::Read(path(kSubscriptionMetaFile))) {
    auto doc = json::Parse(*meta);
    Error err = doc ? FromJSON(*doc, out.Meta) : doc.error();
    if (err) log_.Warn("订阅元数据损坏，配置仍可用", {{"err", err}});
  }
  return out;
}

void Store::ClearSubscription() const {
  for (const char* name : {kSubscriptionFile, kSubscriptionMetaFile}) {
    if (Error e = atomicfile::Remove(path(name))) log_.Warn("删除订阅缓存失败", {{"file", name}, {"err", e}});
  }
}

// ---- settings, pending order, node list ----

void Store::SaveSettings(const Settings& s) const {
  if (Error e = writeJSON(kSettingsFile, ToJSON(s))) log_.Warn("保存偏好设置失败", {{"err", e}});
}

Settings Store::LoadSettings() const {
  // A damaged file counts as no preferences at all, not as half of them.
  Settings s;
  if (!readJSON(kSettingsFile, s)) return Settings{};
  return s;
}

void Store::SavePendingOrder(const PendingOrder& o) const {
  if (Error e = writeJSON(kPendingOrderFile, ToJSON(o))) log_.Warn("保存待支付订单失败", {{"err", e}});
}

std::optional<PendingOrder> Store::LoadPendingOrder() const {
  PendingOrder o;
  if (!readJSON(kPendingOrderFile, o) || o.TradeNo.empty()) return std::nullopt;
  return o;
}

void Store::ClearPendingOrder() const { remove(kPendingOrderFile, "清除待支付订单失败"); }

void Store::SaveNodeList(const NodeList& l) const {
  if (Error e = writeJSON(kNodeListFile, ToJSON(l))) log_.Warn("缓存节点列表失败", {{"err", e}});
}

std::optional<NodeList> Store::LoadNodeList() const {
  NodeList l;
  if (!readJSON(kNodeListFile, l) || l.Group.empty() || l.Nodes.empty()) return std::nullopt;
  return l;
}

void Store::ClearNodeList() const { remove(kNodeListFile, "清除节点列表缓存失败"); }

// ---- traffic history ----

std::vector<TrafficRecord> Store::TrafficHistory() const {
  std::vector<TrafficRecord> list;
  if (!readJSON(kTrafficHistoryFile, list)) return {};
  if (list.size() > kMaxTrafficRecords) list.resize(kMaxTrafficRecords);
  return list;
}

void Store::AppendTrafficRecord(const TrafficRecord& r) const {
  std::vector<TrafficRecord> list = TrafficHistory();
  list.insert(list.begin(), r);
  if (list.size() > kMaxTrafficRecords) list.resize(kMaxTrafficRecords);
  if (Error e = writeJSON(kTrafficHistoryFile, ToJSON(list))) log_.Warn("保存流量记录失败", {{"err", e}});
}

void Store::ClearTrafficHistory() const { remove(kTrafficHistoryFile, "清除流量记录失败"); }

}  // namespace velmora::store
