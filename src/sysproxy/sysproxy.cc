/*
 * Saves the user's desktop proxy setting to a state file before pointing the proxy at a local
 * port, and puts that setting back later, possibly from another process. Manager reads and writes
 * the desktop through a store interface, with systemStore backed by the platform, and records the
 * original as JSON through the atomic writer. As long as the state file exists, a takeover has not
 * been undone: Enable writes it first, restoreLocked writes the saved setting back and then
 * removes it, and RecoverStale runs that restore when the file is present. One mutex serialises
 * Enable, Disable, RecoverStale and Active.
 */
#include "sysproxy/sysproxy.h"

#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "platform/proxy_settings.h"
#include "shell/atomicfile.h"
#include "shell/paths.h"

namespace velmora::sysproxy {

namespace {
constexpr unsigned kStateFileMode = 0600;
}

Result<Settings> systemStore::read() {
  auto v = platform::ReadSystemProxy();
  if (!v) return Fail(v.error());
  return Settings{v->enabled, v->server, v->bypass};
}

Error systemStore::write(const Settings& s) {
  return platform::WriteSystemProxy({s.Enabled, s.Server, s.Override});
}

Error systemStore::notify() { return platform::NotifySystemProxyChanged(); }

std::string EncodeState(const Settings& s) {
  json::Json j = json::Json::object();
  j["enabled"] = s.Enabled;
  j["server"] = s.Server;
  j["override"] = s.Override;
  return json::Dump(j);
}

Result<Settings> DecodeState(std::string_view bytes) {
  auto j = json::Parse(bytes);
  if (!j) return Fail(j.error());
  Settings s;
  json::Reader r(*j, "sysproxy.json");
  r.Bool("enabled", s.Enabled).String("server", s.Server).String("override", s.Override);
  if (Error e = r.Err()) return Fail(e);
  return s;
}

Manager::Manager(std::shared_ptr<store> st, std::string statePath, log::Logger logger)
    : store_(std::move(st)), statePath_(std::move(statePath)), log_(logger.With({{"component", "sysproxy"}})) {}

std::unique_ptr<Manager> newWithStore(std::shared_ptr<store> st, std::string statePath, log::Logger logger) {
  return std::make_unique<Manager>(std::move(st), std::move(statePath), std::move(logger));
}

std::unique_ptr<Manager> NewDefaultManager(const paths::Layout& layout, log::Logger logger) {
  return newWithStore(std::make_shared<systemStore>(), layout.SysProxyState(), std::move(logger));
}

// Builds a one-off manager on the layout's state path, so the repair works from a process other
// than the one that enabled the proxy.
Result<bool> RunCleanup(const paths::Layout& layout, log::Logger logger) {
  auto restored = NewDefaultManager(layout, logger)->RecoverStale();
  if (!restored) {
    logger.Error("恢复系统代理失败", {{"err", restored.error()}});
  } else if (*restored) {
    logger.Info("已恢复系统代理设置");
  } else {
    logger.Info("系统代理无需恢复");
  }
  return restored;
}

Error Manager::Enable(int port) {
  if (port < 1 || port > 65535) return Errorf("sysproxy: 端口不合法: {}", port);
  std::lock_guard lock(mu_);
  if (!active_) {
    // A state file left by a run whose restore failed still holds the user's
    // own setting, while the present one may be ours pointing at a dead port:
    // keep the file rather than save our own setting over it.
    auto existing = atomicfile::Read(statePath_);
    bool keep = existing && DecodeState(*existing).has_value();
    if (!keep) {
      auto current = store_->read();
      if (!current) return Errorf("sysproxy: 读取当前系统代理设置失败: {}", current.error());
      // The original is saved before the desktop is changed, so a crash after the write below
      // still leaves it recoverable.
      if (Error e = atomicfile::Write(statePath_, EncodeState(*current), kStateFileMode)) {
        return Errorf("sysproxy: 保存原始设置失败: {}", e);
      }
      log_.Info("已保存原始系统代理设置", {{"was_enabled", current->Enabled}});
    }
  }
  Settings ours{true, "127.0.0.1:" + std::to_string(port), std::string(kBypassList)};
  // On failure active_ stays as it was, while the state file may already exist for RecoverStale to
  // restore from.
  if (Error e = store_->write(ours)) return Errorf("sysproxy: 写入系统代理设置失败: {}", e);
  // A notification failure is only logged, because the setting is already stored.
  if (Error e = store_->notify()) {
    log_.Warn("系统代理已写入但通知失败，已运行的程序可能不会立即生效", {{"err", e}});
  }
  active_ = true;
  log_.Info("系统代理已启用", {{"server", ours.Server}});
  return {};
}

Error Manager::restoreLocked() {
  Settings saved;
  auto bytes = atomicfile::Read(statePath_);
  // No state file means there is nothing to restore. Any other read error falls through and is
  // handled like damaged content.
  if (!bytes && IsNotExist(bytes.error())) {
    active_ = false;
    return {};
  }
  Error load_err;
  if (!bytes) {
    load_err = bytes.error();
  } else if (auto decoded = DecodeState(*bytes); !decoded) {
    load_err = Errorf("sysproxy: 状态文件无法解析: {}", decoded.error());
  } else {
    saved = *decoded;
  }
  if (load_err) {
    log_.Error("状态文件损坏，无法还原原始设置，改为关闭代理", {{"err", load_err}});
    // With the original unknown, the zero Settings is written: proxy disabled, with empty server
    // and bypass.
    saved = Settings{};
  }
  // If this write fails, the state file is kept and active_ stays set, so a later Disable or
  // RecoverStale can try again.
  if (Error e = store_->write(saved)) return Errorf("sysproxy: 恢复系统代理设置失败: {}", e);
  if (Error e = store_->notify()) log_.Warn("系统代理已恢复但通知失败", {{"err", e}});
  // The file is removed only after the desktop has been restored. A leftover file only costs one
  // more restore at the next start.
  if (Error e = atomicfile::Remove(statePath_); e && !IsNotExist(e)) {
    log_.Warn("状态文件删除失败，下次启动会多做一次无害的恢复", {{"err", e}});
  }
  active_ = false;
  log_.Info("系统代理已恢复", {{"restored_enabled", saved.Enabled}});
  return {};
}

Error Manager::Disable() {
  std::lock_guard lock(mu_);
  return restoreLocked();
}

Result<bool> Manager::RecoverStale() {
  std::lock_guard lock(mu_);
  std::error_code ec;
  // symlink_status does not follow a link, so a symlink in the state file's place counts as
  // present.
  auto st = std::filesystem::symlink_status(statePath_, ec);
  if (st.type() == std::filesystem::file_type::not_found) return false;
  if (ec) return Fail(Errorf("sysproxy: 检查状态文件失败: {}", SystemErrorOf(ec.value(), "stat " + statePath_)));
  log_.Warn("发现上次未正常退出留下的系统代理设置，正在恢复");
  if (Error e = restoreLocked()) return Fail(e);
  return true;
}

bool Manager::Active() const {
  std::lock_guard lock(mu_);
  return active_;
}

// Reads the desktop directly, not the saved original, and takes no lock.
Result<Settings> Manager::Current() const { return store_->read(); }

}  // namespace velmora::sysproxy
