// The configuration file as far as the stand-in acts on it. Keys it does not
// know are ignored, as a real core ignores keys of other versions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace standin {

struct ProxyDef {
  std::string name;
  std::string type;  // as written in the file: "ss", "vmess", …
  std::string server;
  int port = 0;
  bool udp = false;
};

struct GroupDef {
  std::string name;
  std::string type;  // "select", "url-test", "fallback", "load-balance", "relay"
  std::vector<std::string> members;
  std::string url;
};

struct RuleDef {
  std::string type;  // upper case: "MATCH", "DOMAIN-SUFFIX", …
  std::string payload;
  std::string target;
  std::string text;  // the whole line, for error messages
};

struct Config {
  std::string controller;  // "host:port"; empty = no controller
  std::string secret;
  int mixed_port = 0, port = 0, socks_port = 0, redir_port = 0, tproxy_port = 0;
  bool allow_lan = false;
  std::string bind_address = "*";
  std::string mode = "rule";
  std::vector<ProxyDef> proxies;
  std::vector<GroupDef> groups;
  std::vector<RuleDef> rules;
  bool tun_enable = false;
  std::string tun_device;
  std::string tun_stack;
  bool dns_enable = false;
  std::vector<std::string> proxy_server_nameserver;
};

// The outbounds every core has, in the order the controller lists them.
inline const std::vector<std::string> kBuiltins = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"};

// Parses and checks the whole file; the error text is what -t reports.
velmora::Result<Config> ParseConfig(std::string_view text);

// The controller's type name for a file's proxy or group type ("ss" →
// "Shadowsocks", "url-test" → "URLTest"); unknown types are capitalised.
std::string ProxyTypeName(std::string_view file_type);
std::string GroupTypeName(std::string_view file_type);

// Lower-cased mode if it is one the core runs, else empty.
std::string NormalizeMode(std::string_view mode);

}  // namespace standin
