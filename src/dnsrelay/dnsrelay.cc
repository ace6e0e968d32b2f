/*
 * Probes a SOCKS5 relay end to end. Dial checks the relay address and opens a TCP connection
 * bounded by the caller's ctx. handshake then negotiates a method, authenticates with user name
 * and password when the relay asks, and CONNECTs to the DNS address, draining the relay's reply.
 * ProbeName validates first, then sends one A query over the same stream and times the whole
 * round. When the ctx has ended, transport errors are wrapped with the ctx error, so callers can
 * recognise cancellation or deadline with Is, while each message names the step that failed.
 */
#include "dnsrelay/dnsrelay.h"

#include <algorithm>
#include <random>

#include "shell/buildinfo.h"

namespace velmora::dnsrelay {

namespace {

using platform::TCPConn;

// Keeps a cancelled or expired ctx recognisable in a transport error.
Error WithCtx(const Context& ctx, const Error& e) {
  // Wraps only when ctx has ended and e does not already carry that error. For example, a read
  // that fails because the deadline aborted the socket then matches both the read error and the
  // deadline error.
  if (Error c = ctx.Err(); c && !Is(e, c)) return Error::Wrapping(e.Message(), {e, c});
  return e;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The decimal value, or -1 when s is not a number up to 65535.
int PortNumber(std::string_view s) {
  // At most five digits are parsed, so the int cannot overflow. "+53" and "" fail AllDigits, and
  // 65536 fails the final range check.
  if (!AllDigits(s) || s.size() > 5) return -1;
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v > 65535 ? -1 : v;
}

// Two bytes, most significant first; for example 53 gives 0x00 0x35.
std::string U16(unsigned v) { return {static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)}; }

Error authenticate(const Context& ctx, TCPConn& conn, const Config& c) {
  // Each length must fit in one byte, so this check runs before anything is written. The request
  // is version 1, then the length-prefixed user and password; a zero second reply byte means
  // accepted.
  if (c.User.size() > 255 || c.Pass.size() > 255) return Error::New("中转的账号或密码过长");
  std::string req;
  req += '\x01';
  req += static_cast<char>(c.User.size());
  req += c.User;
  req += static_cast<char>(c.Pass.size());
  req += c.Pass;
  if (Error e = conn.WriteAll(req)) return Errorf("中转认证失败：{}", WithCtx(ctx, e));
  uint8_t reply[2];
  if (Error e = conn.ReadFull(reply, 2)) return Errorf("中转没有回应认证：{}", WithCtx(ctx, e));
  if (reply[1] != 0x00) return Error::New("中转的账号或密码不正确");
  return {};
}

Error connectDNS(const Context& ctx, TCPConn& conn, const Config& c) {
  std::string host, port_text;
  if (!SplitHostPort(c.DNS, host, port_text)) return Error::New(fmt::format("远程 DNS 地址无法解析：{}", c.DNS));
  // Clamps -1 to 0, so U16 always gets a non-negative value. On ProbeName's path Validate has
  // already rejected bad ports.
  int port = std::max(PortNumber(port_text), 0);
  auto ip = platform::ParseIP(host);
  if (!ip) return Error::New(fmt::format("远程 DNS 必须是 IP：{}", host));
  // CONNECT: version 5, command 1, a reserved zero byte, then the address type, 1 with the four
  // IPv4 bytes or 4 with the IPv6 bytes, then the port.
  std::string req("\x05\x01\x00", 3);
  if (ip->Is4()) {
    req += '\x01';
    for (uint8_t b : ip->As4()) req += static_cast<char>(b);
  } else {
    req += '\x04';
    for (uint8_t b : ip->bytes) req += static_cast<char>(b);
  }
  req += U16(static_cast<unsigned>(port));
  if (Error e = conn.WriteAll(req)) return Errorf("中转转发请求失败：{}", WithCtx(ctx, e));
  uint8_t head[4];
  if (Error e = conn.ReadFull(head, 4)) return Errorf("中转没有回应转发请求：{}", WithCtx(ctx, e));
  // head holds version, reply code, reserved byte and address type; any non-zero reply code is a
  // refusal.
  if (head[1] != 0x00) return Error::New(fmt::format("中转拒绝连接远程 DNS（错误码 0x{:02X}）", head[1]));
  size_t rest = 0;
  // The bound address is read and discarded so the next bytes on the stream are the DNS reply.
  // IPv4 takes 4 + 2 bytes and IPv6 16 + 2; a name has a length byte, then that many bytes plus 2,
  // so a 10-byte name reads 1 then 12 more.
  switch (head[3]) {
    case 0x01: rest = 6; break;
    case 0x04: rest = 18; break;
    case 0x03: {
      uint8_t len = 0;
      if (Error e = conn.ReadFull(&len, 1)) return Errorf("中转的回应不完整：{}", WithCtx(ctx, e));
      rest = size_t{len} + 2;
      break;
    }
    default: return Error::New(fmt::format("中转返回了无法识别的地址类型 0x{:02X}", head[3]));
  }
  std::string bound(rest, '\0');
  if (Error e = conn.ReadFull(bound.data(), rest)) return Errorf("中转的回应不完整：{}", WithCtx(ctx, e));
  return {};
}

Error handshake(const Context& ctx, TCPConn& conn, const Config& c) {
  // Offers method 0 (no authentication) alone, or methods 0 and 2 (user name and password) when a
  // user is set.
  std::string greeting = c.User.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (Error e = conn.WriteAll(greeting)) return Errorf("中转握手失败：{}", WithCtx(ctx, e));
  uint8_t reply[2];
  if (Error e = conn.ReadFull(reply, 2)) return Errorf("中转没有回应握手：{}", WithCtx(ctx, e));
  if (reply[0] != 0x05) return Error::New(fmt::format("对端不是 SOCKS5 中转（版本 {}）", reply[0]));
  // The relay's choice: 0 goes straight to CONNECT and 2 authenticates. 0xFF means none of the
  // offered methods suits it, and any other method is refused here.
  switch (reply[1]) {
    case 0x00: break;
    case 0x02:
      // A relay may ask for credentials we did not offer; an empty user name
      // then lets it answer for itself.
      if (Error e = authenticate(ctx, conn, c)) return e;
      break;
    case 0xFF: return Error::New("中转拒绝了我们支持的认证方式");
    default: return Error::New(fmt::format("中转要求不支持的认证方式 0x{:02X}", reply[1]));
  }
  return connectDNS(ctx, conn, c);
}

uint16_t RandomID() {
  // One generator per thread, seeded once, so concurrent probes share no state; IDs fall in
  // 1..65534.
  thread_local std::mt19937 rng{std::random_device{}()};
  return static_cast<uint16_t>(std::uniform_int_distribution<int>(1, 65534)(rng));
}

}  // namespace

bool SplitHostPort(std::string_view hp, std::string& host, std::string& port) {
  // Splits at the last colon, so colons inside "[v6]" stay in the host. A bracketed host must be
  // exactly one outer pair of brackets. "2606:4700::1111:53" is rejected instead of being split at
  // the wrong colon. The port text only has to be free of brackets and may be empty.
  size_t colon = hp.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = hp.substr(0, colon);
  if (h.starts_with('[')) {
    if (!h.ends_with(']')) return false;
    h = h.substr(1, h.size() - 2);
    if (h.find_first_of("[]") != std::string_view::npos) return false;
  } else if (h.find_first_of(":[]") != std::string_view::npos) {
    return false;  // an IPv6 address needs its brackets
  }
  if (hp.substr(colon + 1).find_first_of("[]") != std::string_view::npos) return false;
  host = std::string(h);
  port = std::string(hp.substr(colon + 1));
  return true;
}

Error Config::Validate() const {
  // The checks run in this order, which decides the message: missing fields, relay IP, DNS split,
  // DNS IP, DNS port. The relay Port only has to be positive here; Dial rejects values above
  // 65535.
  if (Server.empty() || Port <= 0 || DNS.empty()) return Error::New("dnsrelay: 没有配置 DNS 中转");
  if (!platform::ParseIP(Server)) return Error::New(fmt::format("dnsrelay: 中转地址必须是 IP，不能是域名: {}", Server));
  std::string host, port;
  if (!SplitHostPort(DNS, host, port)) return Error::New(fmt::format("dnsrelay: 远程 DNS 地址无法解析: {}", DNS));
  if (!platform::ParseIP(host)) return Error::New(fmt::format("dnsrelay: 远程 DNS 必须是 IP: {}", host));
  int p = PortNumber(port);
  if (p < 1) return Error::New(fmt::format("dnsrelay: 远程 DNS 端口无效: {}", port));
  return {};
}

std::string Config::Addr() const {
  // Any colon in Server is taken to mean IPv6, and the address is bracketed.
  if (Server.find(':') != std::string::npos) return fmt::format("[{}]:{}", Server, Port);
  return fmt::format("{}:{}", Server, Port);
}

Result<std::unique_ptr<TCPConn>> Dial(const Context& ctx, const Config& config) {
  std::string addr = config.Addr();
  // Every failure before the handshake shares the "cannot reach relay <addr>" prefix.
  auto fail_dial = [&](const Error& e) { return Fail(Errorf("连不上 DNS 中转 {}：{}", addr, WithCtx(ctx, e))); };
  // A ctx that has already ended fails the dial before any socket is created.
  if (Error e = ctx.Err()) return fail_dial(e);
  auto ip = platform::ParseIP(config.Server);
  if (!ip) return fail_dial(Error::New(fmt::format("地址不是 IP: {}", config.Server)));
  if (config.Port <= 0 || config.Port > 65535) return fail_dial(Error::New(fmt::format("端口无效: {}", config.Port)));
  auto conn = TCPConn::Create(!ip->Is4());
  if (!conn) return fail_dial(conn.error());
  TCPConn* raw = conn->get();
  // A ctx that ends during connect or handshake aborts the socket, so blocking calls return; the
  // deadline also bounds each call.
  DoneRegistration abort_on_done = ctx.OnDone([raw] { raw->Abort(); });
  (*conn)->SetDeadline(ctx.Deadline());
  if (Error e = (*conn)->Connect(*ip, static_cast<uint16_t>(config.Port))) return fail_dial(e);
  if (Error e = handshake(ctx, **conn, config)) {
    (*conn)->Close();
    return Fail(e);
  }
  abort_on_done.Reset();
  return std::move(*conn);
}

Result<std::string> buildQuery(uint16_t id, std::string_view name) {
  std::string q = U16(id);
  // After the ID: flags 0x0100 (recursion desired), one question, and zero answer, authority and
  // additional counts.
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10);
  std::string_view n = name;
  // Only one trailing dot is removed, so "a.b.." still ends in an empty label and fails.
  if (n.ends_with('.')) n.remove_suffix(1);
  size_t start = 0;
  // Each label is written as a length byte followed by its text. An empty label or one longer than
  // 63 bytes rejects the whole name, and the error quotes the name as given.
  while (true) {
    size_t dot = n.find('.', start);
    std::string_view label = n.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63) return Fail(Error::New(fmt::format("域名无效：{}", name)));
    q += static_cast<char>(label.size());
    q += label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // The zero root label ends the name; the question type and class follow it.
  q += '\0';
  q += U16(1);  // A
  q += U16(1);  // IN
  return q;
}

Error queryA(TCPConn& conn, std::string_view name) {
  uint16_t id = RandomID();
  auto q = buildQuery(id, name);
  if (!q) return q.error();
  // TCP framing: the message is preceded by its length in two bytes, and the reply is framed the
  // same way.
  if (Error e = conn.WriteAll(U16(static_cast<unsigned>(q->size())) + *q)) return Errorf("发送查询失败：{}", e);
  uint8_t len_bytes[2];
  if (Error e = conn.ReadFull(len_bytes, 2)) return Errorf("没有收到回应：{}", e);
  size_t len = (size_t{len_bytes[0]} << 8) | len_bytes[1];
  // 12 bytes is the DNS header; anything shorter cannot hold the ID, flags and counts read below.
  if (len < 12) return Error::New("回应长度异常");
  std::string answer(len, '\0');
  if (Error e = conn.ReadFull(answer.data(), len)) return Errorf("回应不完整：{}", e);
  auto byte = [&](size_t i) { return static_cast<uint8_t>(answer[i]); };
  // The reply must carry our ID, have the response bit set, a zero RCODE and a non-zero answer
  // count (bytes 6-7); the records themselves are not parsed.
  if (((unsigned{byte(0)} << 8) | byte(1)) != id) return Error::New("回应与查询对不上");
  if ((byte(2) & 0x80) == 0) return Error::New("收到的不是回应报文");
  if (int rcode = byte(3) & 0x0f; rcode != 0) return Error::New(fmt::format("DNS 返回错误码 {}", rcode));
  if (byte(6) == 0 && byte(7) == 0) return Error::New("DNS 没有返回任何记录");
  return {};
}

Result<std::chrono::nanoseconds> Probe(const Context& ctx, const Config& config) {
  return ProbeName(ctx, config, buildinfo::DNSProbeName());
}

Result<std::chrono::nanoseconds> ProbeName(const Context& ctx, const Config& config, std::string_view name) {
  if (Error e = config.Validate()) return Fail(e);
  // Timing starts before Dial, so the result covers connect, negotiation and query.
  auto start = Clock::now();
  auto conn = Dial(ctx, config);
  if (!conn) return Fail(conn.error());
  TCPConn* raw = conn->get();
  // The same abort hook as in Dial, now covering the query on the returned connection.
  DoneRegistration abort_on_done = ctx.OnDone([raw] { raw->Abort(); });
  (*conn)->SetDeadline(ctx.Deadline());
  Error err = queryA(**conn, name);
  abort_on_done.Reset();
  (*conn)->Close();
  // The prefix tells the user that the relay part worked and the DNS part failed.
  if (err) return Fail(Errorf("中转可以连上，但远程 DNS 没有正常回应：{}", WithCtx(ctx, err)));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
}

}  // namespace velmora::dnsrelay
