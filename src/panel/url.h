// URL splitting and query re-encoding for the panel client, close to what
// browsers and servers accept: lenient about characters, strict about what
// would change the meaning of the address (control bytes, bad escapes, a
// non-numeric port, a colon in a scheme-less first segment).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmora::panel {

struct URL {
  std::string scheme;     // lower case; empty when the text has none
  std::string authority;  // "user@host:port" as written, without "//"
  std::string host;       // host[:port] without user information
  bool has_authority = false;
  std::string path;  // raw (still escaped)
  std::string raw_query;
  bool has_query = false;
  std::string fragment;
  bool has_fragment = false;

  // The address again, with the path's stray blanks and non-ASCII bytes escaped.
  std::string String() const;
};

Result<URL> ParseURL(std::string_view text);

using QueryValues = std::vector<std::pair<std::string, std::string>>;
// Decoded pairs in order; a pair with a bad escape is dropped.
QueryValues ParseQuery(std::string_view raw);
// Keys in ascending byte order (a stable sort, so one key's values keep their
// order), keys and values escaped as query components with blanks as "+".
std::string EncodeQuery(QueryValues values);

}  // namespace velmora::panel
