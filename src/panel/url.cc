/*
 * Splits an address into scheme, authority, path, query and fragment by peeling pieces off one
 * string_view in a fixed order, checking escapes and the port on the way. ParseURL first rejects
 * control bytes, then cuts the fragment at the first '#' and the scheme before a colon. It then
 * cuts the query at the first '?' and the authority after a leading "//", and the path is what
 * remains. String joins the pieces back, escaping only the path. ParseQuery and EncodeQuery decode
 * and re-encode query pairs with the http helpers.
 */
#include "panel/url.h"

#include <algorithm>

#include "base/http.h"

namespace velmora::panel {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Each '%' needs two hex digits after it. i + 2 >= size catches a '%' with fewer than two bytes
// left, and substr(i, 3) clamps at the end, so the message shows only what is there. Skipping two
// bytes keeps the digits of "%25" from being read again.
Error CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      return Error::New(fmt::format("invalid URL escape \"{}\"", s.substr(i, 3)));
    }
    i += 2;
  }
  return {};
}

// For a bracketed host such as "[::1]:8080", the port is whatever follows ']'. Otherwise it is
// whatever follows the last colon. An empty port passes, because all_of on an empty range is true,
// so "host:" is accepted. Escapes in the host are checked too.
Error CheckHost(std::string_view host) {
  std::string_view port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return Error::New("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Error::New(fmt::format("invalid port \"{}\" after host", rest));
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
  }
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Error::New(fmt::format("invalid port \":{}\" after host", port));
  }
  return CheckEscapes(host);
}

// Blanks, control bytes, DEL, non-ASCII bytes and the listed punctuation become uppercase %XX (a
// blank, 0x20, gives "%20"). '%' is kept, so a path that is already escaped comes out unchanged.
std::string EscapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

Result<URL> ParseURL(std::string_view text) {
  // Every failure is wrapped with the whole input text.
  auto fail = [&](const Error& why) { return Fail(Errorf("parse \"{}\": {}", text, why)); };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return fail(Error::New("invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The fragment is cut first, so a '?' after '#' belongs to the fragment, not the query.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // A scheme is letters first, then letters, digits, "+", "-" or "."; any
  // other byte before the colon means there is no scheme at all.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool later = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (letter || (i > 0 && later)) continue;
    if (c == ':') {
      if (i == 0) return fail(Error::New("missing protocol scheme"));
      // The scheme is lower-cased by hand, one ASCII letter at a time.
      for (char s : rest.substr(0, i)) u.scheme += static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s);
      rest = rest.substr(i + 1);
    }
    // The scan ends at the first byte that cannot be in a scheme, whether or not it was the colon.
    break;
  }
  // This runs after the scheme is removed, so only what follows the scheme is searched for '?'.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    u.has_query = true;
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    // The authority runs up to the first '/' or to the end; the path keeps its leading slash.
    u.authority = std::string(rest.substr(0, slash));
    u.has_authority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    std::string_view host = u.authority;
    // rfind finds the last '@', so an '@' inside the user information does not leak into the host.
    if (size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
    if (Error e = CheckHost(host)) return fail(e);
    u.host = std::string(host);
  } else if (u.scheme.empty()) {
    // Without a scheme or an authority, a colon in the first segment would read as a scheme later.
    // "1:x" reaches this point because its first byte is a digit, and it is rejected.
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.find(':') != std::string_view::npos) {
      return fail(Error::New("first path segment in URL cannot contain colon"));
    }
  }
  // Only the path's escapes are checked here; the query and fragment are kept as they were
  // written.
  if (Error e = CheckEscapes(rest)) return fail(e);
  u.path = std::string(rest);
  return u;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority) out += "//" + authority;
  out += EscapePath(path);
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

// Pieces are split on '&', and empty pieces are skipped. A piece without '=' gives an empty value.
// If either half fails to unescape, the whole pair is dropped.
QueryValues ParseQuery(std::string_view raw) {
  QueryValues out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    bool key_ok = true, value_ok = true;
    std::string key = http::QueryUnescape(piece.substr(0, eq), &key_ok);
    std::string value =
        eq == std::string_view::npos ? std::string() : http::QueryUnescape(piece.substr(eq + 1), &value_ok);
    if (key_ok && value_ok) out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// values is taken by copy because it is sorted in place. The stable sort orders by key alone, so
// one key's values keep their order.
std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += http::QueryEscape(k) + "=" + http::QueryEscape(v);
  }
  return out;
}

}  // namespace velmora::panel
