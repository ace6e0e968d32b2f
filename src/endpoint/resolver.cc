/*
 * Turns ResolverOptions into a Resolver and resolves endpoints in a fixed order. First every
 * document URL is fetched at once under one deadline, then the cache file is read, then the
 * fallback hosts are used. Each body is opened with the key derived from the key text and the
 * optional fingerprint. The newest by IssuedAt wins and is written to the cache before it is
 * returned. A failure at any step is logged and only moves on to the next step.
 */
#include "endpoint/resolver.h"

#include <filesystem>
#include <mutex>

#include "base/task_group.h"
#include "endpoint/url.h"
#include "shell/atomicfile.h"

namespace velmora::endpoint {

namespace {
using std::chrono::milliseconds;

// A null value is written as the word null, so a document with no version logs got=null.
std::string Describe(const json::Json& v) { return v.is_null() ? "null" : json::Dump(v); }
}  // namespace

milliseconds TimeLimitFor(size_t source_count) {
  // Zero or one source gets 12 s, and two or more get 6 s; three sources, for example, each have 6
  // s.
  return source_count < 2 ? milliseconds(12'000) : milliseconds(6'000);
}

http::ClientOptions ClientOptionsFor(size_t source_count) {
  const milliseconds t = TimeLimitFor(source_count);
  http::ClientOptions o;
  o.connect_timeout = t;
  o.tls_handshake_timeout = t;
  o.response_header_timeout = t;
  o.total_timeout = t;
  // Each fetch opens its own connection and goes direct, and every phase and the whole request
  // share the same bound T.
  o.keep_alive = false;
  o.proxy = "";
  return o;
}

std::unique_ptr<Resolver> NewResolver(ResolverOptions options) {
  std::unique_ptr<Resolver> r(new Resolver());
  r->log_ = options.logger.value_or(log::Default()).With({{"component", "endpoint"}});
  r->sources_ = std::move(options.sources);
  r->fallback_hosts_ = std::move(options.fallback_hosts);

  std::vector<uint8_t> fingerprint;
  // On a bad fingerprint the key is derived as if none had been given, so documents sealed without
  // one still open.
  if (auto fp = ParseFingerprint(options.fingerprint)) {
    fingerprint = std::move(*fp);
  } else {
    // A broken setting must not stop the client; documents sealed for the
    // fingerprint will then fail to open, which the fetch logs say.
    r->log_.Error("签名指纹不是合法十六进制，本次不绑定签名", {{"err", fp.error()}});
  }

  if (options.http) {
    r->http_ = std::move(options.http);
    // A given client's total time-out becomes the deadline for all sources together. Zero or less
    // means it has none, so the count rule applies.
    r->time_limit_ = r->http_->options().total_timeout;
    if (r->time_limit_.count() <= 0) r->time_limit_ = TimeLimitFor(r->sources_.size());
  } else {
    r->http_ = std::make_shared<const http::Client>(ClientOptionsFor(r->sources_.size()));
    r->time_limit_ = TimeLimitFor(r->sources_.size());
  }
  r->key_ = DeriveKey(options.key_text, fingerprint);
  // Without a data directory cache_ stays empty, and Load and Save then do nothing.
  if (!options.data_dir.empty()) {
    r->cache_ = (std::filesystem::path(options.data_dir) / kCacheFileName).string();
  }
  return r;
}

// Only a remote result is saved. A cached one is returned as read, and the fallback carries only
// APIHosts, with IssuedAt 0.
Result Resolver::Resolve(const Context& ctx) const {
  if (std::optional<Endpoints> remote = FetchRemote(ctx)) {
    Save(*remote);
    log_.Info("域名来自 OSS", {{"issued_at", remote->IssuedAt},
                               {"api_hosts", remote->APIHosts.size()},
                               {"sub_hosts", remote->SubHosts.size()}});
    return Result{std::move(*remote), std::string(kSourceRemote)};
  }
  if (std::optional<Endpoints> cached = Load()) {
    log_.Warn("所有 OSS 源不可用，改用本地缓存", {{"issued_at", cached->IssuedAt}});
    return Result{std::move(*cached), std::string(kSourceCache)};
  }
  log_.Warn("本地也没有缓存，退回编译期兜底域名", {{"hosts", fallback_hosts_.size()}});
  Endpoints fallback;
  fallback.APIHosts = fallback_hosts_;
  return Result{std::move(fallback), std::string(kSourceFallback)};
}

std::optional<Endpoints> Resolver::FetchRemote(const Context& ctx) const {
  if (sources_.empty()) return std::nullopt;
  std::mutex mu;
  std::optional<Endpoints> best;
  {
    // The deadline stops every fetch at T even when the client has no
    // time-out of its own, so one silent source cannot hold up the others.
    CancelableContext bounded = WithTimeout(ctx, time_limit_);
    TaskGroup group(bounded.ctx);
    for (const std::string& url : sources_) {
      // Each task gets its own copy of url. mu and best are captured by reference, which holds
      // because group.Wait joins every task before they go out of scope.
      group.Go([this, &mu, &best, url](const Context& task_ctx) {
        std::optional<Endpoints> got = FetchOne(task_ctx, url);
        if (!got) return;
        std::lock_guard lock(mu);
        // Only a strictly newer stamp replaces the stored result, so among equal stamps the first
        // task to finish wins. With 100 stored first, a later 200 replaces it, while 150 followed
        // by 150 keeps the first.
        if (!best || got->IssuedAt > best->IssuedAt) best = std::move(got);
      });
    }
    group.Wait();
    bounded.cancel();
  }
  return best;
}

std::optional<Endpoints> Resolver::FetchOne(const Context& ctx, const std::string& url) const {
  // A source without a host is dropped before any request is made and is logged with an error
  // built here.
  if (std::optional<URL> parsed = ParseURL(url); !parsed || parsed->host.empty()) {
    log_.Warn("下发源地址无效", {{"source", url}, {"err", Errorf("endpoint: 不是带主机的绝对地址: {}", url)}});
    return std::nullopt;
  }
  http::Request req;
  req.method = "GET";
  req.url = url;
  // Object storage sees a generic library request, never the brand.
  req.headers = {{"User-Agent", http::LibraryUserAgent()}, {"Cache-Control", "no-cache"}};
  auto resp = http_->Do(ctx, req, http::DoOptions{kMaxDocumentBytes});
  if (!resp) {
    log_.Warn("下发源拉取失败", {{"source", url}, {"err", resp.error()}});
    return std::nullopt;
  }
  if (resp->status < 200 || resp->status > 299) {
    log_.Warn("下发源返回非 2xx", {{"source", url}, {"status", resp->status}});
    return std::nullopt;
  }
  return Parse(resp->body, url);
}

std::optional<Endpoints> Resolver::Parse(std::string_view bytes, const std::string& url) const {
  auto doc = OpenDocument(bytes, key_);
  if (!doc) {
    const DocumentError& e = doc.error();
    // A version mismatch logs the value the document carried and the one this code reads. A
    // missing ciphertext has no cause to log, and every other failure logs its cause.
    switch (e.kind) {
      case DocumentError::Kind::Version:
        log_.Warn(e.Message(), {{"source", url}, {"got", Describe(e.got)}, {"want", kDocumentVersion}});
        break;
      case DocumentError::Kind::NoCiphertext: log_.Warn(e.Message(), {{"source", url}}); break;
      default: log_.Warn(e.Message(), {{"source", url}, {"err", e.cause}}); break;
    }
    return std::nullopt;
  }
  // A document that opens but names no panel host still counts as failed, so the next source or
  // the cache is used.
  std::optional<Endpoints> out = ToDomain(doc->payload, doc->issued_at);
  if (!out) log_.Warn("下发文件里没有面板域名", {{"source", url}});
  return out;
}

std::optional<Endpoints> Resolver::Load() const {
  if (cache_.empty()) return std::nullopt;
  auto bytes = atomicfile::Read(cache_);
  if (!bytes) {
    // A missing cache file is the normal first-run case and is not logged; any other read error
    // is.
    if (!IsNotExist(bytes.error())) log_.Warn("缓存读取失败", {{"path", cache_}, {"err", bytes.error()}});
    return std::nullopt;
  }
  std::string_view content = *bytes;
  // A byte-order mark is stripped only when the content is longer than two bytes.
  if (content.size() > 2) content = atomicfile::StripBOM(content);
  auto parsed = json::Parse(content);
  velmora::Result<Endpoints> decoded = parsed ? EndpointsFromJson(*parsed) : Fail(parsed.error());
  if (!decoded) {
    log_.Warn("缓存内容损坏，忽略", {{"path", cache_}, {"err", decoded.error()}});
    return std::nullopt;
  }
  // A cache with no panel host is ignored without a log line, so Resolve goes on to the fallback.
  if (decoded->APIHosts.empty()) return std::nullopt;
  return std::move(*decoded);
}

void Resolver::Save(const Endpoints& e) const {
  if (cache_.empty()) return;
  std::string text;
  try {
    // An exception while serialising only logs a warning and skips the write; the resolve result
    // is unaffected.
    text = json::Dump(ToJson(e));
  } catch (const std::exception& ex) {
    log_.Warn("缓存序列化失败", {{"err", Error::New(ex.what())}});
    return;
  }
  if (Error err = atomicfile::Write(cache_, text, 0600)) {
    log_.Warn("缓存写入失败", {{"path", cache_}, {"err", err}});
  }
}

}  // namespace velmora::endpoint
