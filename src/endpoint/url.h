// A small URL parser for the absolute URLs the endpoint module handles.
//
// Threading: plain values and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::endpoint {

// The parts of an absolute URL, kept as written so that a rendered copy
// differs from the original only where a part was replaced.
struct URL {
  std::string scheme;
  std::string userinfo;  // without the "@"
  bool has_userinfo = false;
  std::string host;  // with the port, if any
  std::string path;
  std::string query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  std::string String() const;
};

// Parses scheme://[userinfo@]host[path][?query][#fragment]. Anything else,
// including text with control characters, bad escapes or a bad port, is no URL.
std::optional<URL> ParseURL(std::string_view s);

}  // namespace velmora::endpoint
