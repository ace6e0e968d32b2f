// Endpoint discovery: fetches the encrypted endpoint document from every
// document URL at once, keeps the newest, caches it, and falls back to the
// cache and then to the build's fallback hosts.
//
// Threading: a Resolver is immutable after NewResolver. Resolve may be called
// from any thread; it starts one task per document URL and joins them all
// before it returns. Concurrent Resolve calls are safe but race on the cache
// file (the last writer wins, each write is whole).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/http.h"
#include "base/log.h"
#include "endpoint/document.h"
#include "endpoint/endpoints.h"

namespace velmora::endpoint {

inline constexpr std::string_view kSourceRemote = "remote";
inline constexpr std::string_view kSourceCache = "cache";
inline constexpr std::string_view kSourceFallback = "fallback";

inline constexpr std::string_view kCacheFileName = "endpoints.json";
// A document larger than this is not read further.
inline constexpr size_t kMaxDocumentBytes = 1 << 20;

struct Result {
  Endpoints endpoints;
  std::string Source;  // kSourceRemote, kSourceCache or kSourceFallback
};

// The time limit T of one document fetch: with a single URL there is nothing
// to fall back on, so it gets longer.
std::chrono::milliseconds TimeLimitFor(size_t source_count);
// The HTTP client settings for document fetches: T for every phase, no
// connection reuse, no proxy.
http::ClientOptions ClientOptionsFor(size_t source_count);

struct ResolverOptions {
  std::vector<std::string> sources;         // document URLs
  std::vector<std::string> fallback_hosts;  // panel hosts when nothing else is known
  std::string key_text;                     // the key build setting, as configured
  std::string fingerprint;                  // optional hex fingerprint, separators allowed
  std::string data_dir;                     // empty: no cache file
  // Null: a client made with ClientOptionsFor. A given client's total time-out
  // also bounds the wait for all sources (the rule's T when it has none).
  std::shared_ptr<const http::Client> http;
  std::optional<log::Logger> logger;  // empty: the process default
};

class Resolver {
 public:
  // Never fails.
  Result Resolve(const Context& ctx) const;

  const std::string& cache_path() const { return cache_; }
  std::chrono::milliseconds time_limit() const { return time_limit_; }

 private:
  friend std::unique_ptr<Resolver> NewResolver(ResolverOptions options);
  Resolver() = default;

  std::optional<Endpoints> FetchRemote(const Context& ctx) const;
  std::optional<Endpoints> FetchOne(const Context& ctx, const std::string& url) const;
  std::optional<Endpoints> Parse(std::string_view bytes, const std::string& url) const;
  std::optional<Endpoints> Load() const;
  void Save(const Endpoints& e) const;

  std::vector<std::string> sources_;
  std::vector<std::string> fallback_hosts_;
  Key key_{};
  std::string cache_;
  std::shared_ptr<const http::Client> http_;
  std::chrono::milliseconds time_limit_{0};
  log::Logger log_;
};

std::unique_ptr<Resolver> NewResolver(ResolverOptions options);

}  // namespace velmora::endpoint
