#include "endpoint/url.h"

#include <algorithm>
#include <cctype>

namespace velmora::endpoint {

namespace {

// The first character must be a letter; later ones may also be digits, "+", "-" or ".".
bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return !first && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.');
}

bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // A "%" needs two hex digits after it: "%4" at the end fails, while "%41" passes and the loop
    // then moves past both digits.
    if (i + 2 >= s.size() || !std::isxdigit(static_cast<unsigned char>(s[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool ValidPort(std::string_view host) {
  // A bracketed IPv6 literal carries colons of its own.
  size_t start = 0;
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    start = close + 1;
    // "[::1]" with nothing after the bracket has no port, so it passes.
    if (start == host.size()) return true;
    if (host[start] != ':') return false;
  }
  size_t colon = host.find(':', start);
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  // An empty port, as in "host:", passes because all_of holds on an empty range.
  return std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string URL::String() const {
  std::string out = scheme + "://";
  if (has_userinfo) out += userinfo + "@";
  out += host + path;
  if (has_query) out += "?" + query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

std::optional<URL> ParseURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F || c == ' ') return std::nullopt;
  }
  size_t colon = s.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(s[i], i == 0)) return std::nullopt;
  }
  URL u;
  // Schemes are case-insensitive; the lower-case form lets equal URLs compare equal.
  for (char c : s.substr(0, colon)) u.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  // The fragment comes off before the query, so a "?" inside the fragment stays in the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.has_fragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.has_query = true;
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  if (slash != std::string_view::npos) u.path = std::string(rest.substr(slash));
  // rfind is used, so "a@b@host" gives userinfo "a@b" and host "host".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    u.userinfo = std::string(authority.substr(0, at));
    authority = authority.substr(at + 1);
  }
  u.host = std::string(authority);
  if (!ValidPort(u.host) || !ValidEscapes(u.host) || !ValidEscapes(u.path) || !ValidEscapes(u.userinfo)) {
    return std::nullopt;
  }
  return u;
}


}  // namespace velmora::endpoint
