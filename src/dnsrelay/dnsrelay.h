// End-to-end test of a SOCKS5 relay with a DNS server behind it: connect,
// negotiate (with optional user name and password), CONNECT to the DNS
// server, one A query over TCP.
//
// Threading: free functions without shared state; call from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "platform/tcp.h"

namespace velmora::dnsrelay {

struct Config {
  std::string Server;  // IP literal of the relay
  int Port = 0;
  std::string User;  // empty: no authentication offered
  std::string Pass;
  std::string DNS;  // "ip:port", "[v6]:port"

  // Checks the settings without touching the network.
  Error Validate() const;
  // The relay address, IPv6 in brackets.
  std::string Addr() const;
};

// Connect, negotiation and query together; the caller's ctx bounds it.
Result<std::chrono::nanoseconds> Probe(const Context& ctx, const Config& config);
// The same with the name to look up given.
Result<std::chrono::nanoseconds> ProbeName(const Context& ctx, const Config& config, std::string_view name);

// A connection on which the relay has already connected us to config.DNS.
Result<std::unique_ptr<platform::TCPConn>> Dial(const Context& ctx, const Config& config);

// One A query in TCP framing; the answer is checked, not parsed.
Error queryA(platform::TCPConn& conn, std::string_view name);
// The query message (without the length prefix).
Result<std::string> buildQuery(uint16_t id, std::string_view name);

// Go-style host and port split: "[v6]:port" or "host:port".
bool SplitHostPort(std::string_view hostport, std::string& host, std::string& port);

}  // namespace velmora::dnsrelay
