// A subscription shaped like the ones panels serve, for tests and
// benchmarks: many proxies of many types, groups of groups, long rule lists,
// comments and keys the client does not know.
#pragma once

#include <fmt/format.h>

#include <string>

namespace velmora::core::testing {

// Builds the text in a fixed order: header sections, one proxy per node, five groups, the
// patterned rules, the closing MATCH rule and a trailing key. nodes sets the proxy count and rules
// the number of patterned rules; the same arguments always give the same text.
inline std::string SampleSubscription(int nodes, int rules) {
  // Types are chosen by index, so with nodes = 400 the first four types appear 45 times and the
  // other five 44 times.
  static const char* kTypes[] = {"ss", "vmess", "trojan", "vless", "hysteria2", "tuic", "socks5", "http", "shiny-new"};
  std::string out =
      "# 订阅由面板生成\n"
      "mixed-port: 7890\n"
      "allow-lan: true\n"
      "external-controller: 0.0.0.0:9090 # 面板默认\n"
      "profile: {store-selected: true, store-fake-ip: true}\n"
      "sniffer:\n  enable: false\n  sniff: {HTTP: {ports: [80, 8080-8880]}}\n"
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  nameserver: [https://doh.pub/dns-query]\n"
      "proxies:\n";
  std::string names;
  for (int i = 0; i < nodes; ++i) {
    const char* type = kTypes[i % std::size(kTypes)];
    // The prefix alternates between odd and even i, and the zero-padded index keeps every name
    // unique; for example i = 7 gives the odd prefix, 0007 and http.
    std::string name = fmt::format("{} {:04} {}", i % 2 ? "香港" : "日本", i, type);
    // Collects block-list entries indented for a group's proxies key; the same list is appended to
    // three groups.
    names += fmt::format("      - {}\n", name);
    // Ports are 10000 + i % 50000, and the uuid ends in i zero-padded to 12 digits.
    out += fmt::format(
        "  - {{name: \"{}\", type: {}, server: n{}.example.net, port: {}, password: \"p{}\", udp: true, "
        "uuid: 8c4a7f1e-0000-4000-8000-{:012}, cipher: auto, sni: n{}.example.net, skip-cert-verify: false}}\n",
        name, type, i, 10000 + i % 50000, i, i, i);
  }
  out += "proxy-groups:\n";
  out +=
      "  - name: 节点选择\n    type: select\n    proxies:\n      - 自动选择\n      - 故障转移\n      - 地区\n      - "
      "DIRECT\n" +
      names;
  out +=
      "  - name: 自动选择\n    type: url-test\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
      "    tolerance: 50\n    proxies:\n" +
      names;
  out +=
      "  - name: 故障转移\n    type: fallback\n    url: http://www.gstatic.com/generate_204\n    interval: 300\n"
      "    proxies:\n" +
      names;
  out += "  - {name: 地区, type: select, proxies: [自动选择, 故障转移]}\n";
  out += "  - {name: 广告拦截, type: select, proxies: [REJECT, DIRECT]}\n";
  out += "rules:\n";
  for (int i = 0; i < rules; ++i) {
    switch (i % 5) {
      case 0:
        out += fmt::format("  - DOMAIN-SUFFIX,site{}.example.com,节点选择\n", i);
        break;
      case 1:
        out += fmt::format("  - DOMAIN-KEYWORD,ads{},广告拦截\n", i);
        break;
      case 2:
        out += fmt::format("  - IP-CIDR,10.{}.{}.0/24,DIRECT,no-resolve\n", i / 256 % 256, i % 256);
        break;
      case 3:
        out += "  - GEOIP,CN,DIRECT\n";
        break;
      case 4:
        out += fmt::format("  - DOMAIN,host{}.example.org,自动选择 # 固定\n", i);
        break;
    }
  }
  // The catch-all MATCH rule closes the list.
  out += "  - MATCH,节点选择\n";
  // A top-level key placed after the rules list.
  out += "geodata-mode: true # 未知的键也要保留\n";
  return out;
}

}  // namespace velmora::core::testing
