/*
 * Exposes values fixed at build time from the generated config header and resolves the brand from
 * a table keyed by the site key. The brand lookup runs during static initialisation and exits the
 * process with status 1 if the configured key has no row. List settings are comma-separated
 * strings cleaned by SplitClean, and Relay parses its setting again on each call.
 */
#include "shell/buildinfo.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"
#include "buildinfo_config.h"

namespace velmora::buildinfo {

namespace {
struct BrandRow {
  std::string_view site_key;
  std::string_view name;
  std::string_view id;
};
// Keys match exactly and case-sensitively; the first row serves an empty site key.
constexpr BrandRow kBrands[] = {
    {"", "Velmora", "Velmora"},
    {"Corvane", "Corvane", "Corvane"},
};

BrandInfo ResolveBrand() {
  auto b = BrandFor(config::kSiteKey);
  if (!b) {
    std::fprintf(stderr, "buildinfo: 未知站点 \"%s\"\n", config::kSiteKey);
    std::exit(1);
  }
  return *b;
}

// Evaluated while the process initialises, so an unknown site key stops it
// before anything else runs.
const BrandInfo kBrand = ResolveBrand();
}  // namespace

std::optional<BrandInfo> BrandFor(std::string_view site_key) {
  for (const BrandRow& row : kBrands) {
    if (row.site_key == site_key) return BrandInfo{std::string(row.name), std::string(row.id)};
  }
  return std::nullopt;
}

const BrandInfo& Brand() { return kBrand; }

std::string_view Version() { return config::kVersion; }
std::string_view EndpointsKey() { return config::kEndpointsKey; }
std::string_view EndpointsFingerprint() { return config::kEndpointsFingerprint; }
std::vector<std::string> Sources() { return SplitClean(config::kEndpointsURL); }
std::vector<std::string> FallbackHosts() { return SplitClean(config::kFallbackHostList); }
// A key without any non-blank URL, or URLs without a key, counts as unconfigured.
bool Configured() { return !EndpointsKey().empty() && !Sources().empty(); }

std::optional<RelayInfo> Relay() { return ParseRelay(config::kRelaySpec); }

std::optional<RelayInfo> ParseRelay(std::string_view setting) {
  setting = text::TrimSpace(setting);
  if (setting.empty()) return std::nullopt;
  // Only the first bar splits; everything after it, trimmed, becomes dns and must not be empty.
  size_t bar = setting.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  RelayInfo r;
  r.dns = std::string(text::TrimSpace(setting.substr(bar + 1)));
  if (r.dns.empty()) return std::nullopt;
  std::vector<std::string> fields = text::Split(text::TrimSpace(setting.substr(0, bar)), ":");
  // Three fields, or more than four, are rejected; with four, empty user and password are allowed
  // and neither is trimmed.
  if (fields.size() != 2 && fields.size() != 4) return std::nullopt;
  if (fields[0].empty()) return std::nullopt;
  r.host = fields[0];
  const std::string& port = fields[1];
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be all decimal digits with no sign or spaces, in 1..65535; "65536" parses but
  // fails the range check.
  if (ec != std::errc() || end != port.data() + port.size() || port.empty() || port[0] == '+' || value < 1 ||
      value > 65535) {
    return std::nullopt;
  }
  r.port = static_cast<uint16_t>(value);
  if (fields.size() == 4) {
    r.user = fields[2];
    r.password = fields[3];
  }
  return r;
}

std::vector<std::string> IPLookupURLs() { return SplitClean(config::kIPLookupURLs); }
std::string_view DelayTestURL() { return config::kDelayTestURL; }
std::string_view DNSProbeName() { return config::kDNSProbeName; }

std::vector<std::string> SplitClean(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& piece : text::Split(text, ",")) {
    std::string_view t = text::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

}  // namespace velmora::buildinfo
