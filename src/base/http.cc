/*
 * Wraps libcurl as a blocking HTTP client whose requests respect a Context. Do builds a fresh easy
 * handle and collects the body and headers into a Transfer through OnBody and OnHeader. It drives
 * the handle with a private multi handle polled in 50 ms steps, checking for completion,
 * cancellation and the response-header timeout between polls. A share handle for each Client lets
 * its requests reuse the DNS cache, TLS sessions and connections. Failures read "Method "url":
 * detail" and carry sentinel causes that Classify maps to a Failure.
 */
#include "base/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "base/text.h"

namespace velmora::http {

namespace {

// call_once keeps curl's global init to one run even when Clients are created on several threads
// at once.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// With max_body 0, the first non-empty chunk marks the response truncated and stops the transfer.
struct Transfer {
  Response response;
  size_t max_body = 0;
  bool in_header_block = false;
};

// For example, max_body 100 with 90 bytes already held and a 25-byte chunk gives room 10; 10 bytes
// are kept, and returning 0 makes curl fail with CURLE_WRITE_ERROR, which Do turns back into
// success.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string& body = t->response.body;
  size_t room = t->max_body > body.size() ? t->max_body - body.size() : 0;
  if (len > room) {
    body.append(data, room);
    t->response.truncated = true;
    return 0;  // stops the transfer; reported as a truncated success
  }
  body.append(data, len);
  return len;
}

// Each call is one header line; the trailing CR/LF is stripped, lines without a colon such as the
// blank end line are skipped, values are trimmed, and duplicates are kept in order.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or an interim 1xx): forget the old headers.
    t->response.headers.clear();
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  t->response.headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(text::TrimSpace(line.substr(colon + 1))));
  return len;
}

// For example, "GET" becomes "Get" and "post" becomes "Post".
std::string MethodWord(std::string_view method) {
  // Reads like Go's errors: Get "https://…": …
  std::string w = text::ToLowerASCII(method);
  if (!w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

}  // namespace

// curl passes the lock kind, so each kind has its own mutex and different kinds can be used at
// once. USERDATA points at this Impl, which Client holds through unique_ptr, so its address does
// not change.
struct Client::Impl {
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Impl() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Impl() { curl_share_cleanup(share); }

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Impl*>(user)->locks[data].unlock(); }
};

Client::Client(ClientOptions options) : options_(std::move(options)) {
  GlobalInit();
  impl_ = std::make_unique<Impl>();
}

Client::~Client() = default;

// A fresh easy and multi handle is made for each call and freed before it returns; only the share
// handle outlives the call.
Result<Response> Client::Do(const Context& ctx, const Request& req, DoOptions opts) const {
  long status = 0;
  // status is only read after the transfer, so a nonzero value means the server answered, and the
  // cause then carries a ReceivedStatus payload for As. kind is attached as a cause so that
  // Classify can match it.
  auto fail_with = [&](const Error& kind, std::string_view detail) {
    Error cause = status > 0 ? Error::WithPayload(std::string(detail), ReceivedStatus{static_cast<int>(status), std::string(detail)}, {kind})
                             : Error::Wrapping(std::string(detail), {kind});
    return Fail(Errorf("{} \"{}\": {}", MethodWord(req.method), req.url, cause));
  };
  // A context that is already done fails before any network work, wrapping kErrCanceled or
  // kErrDeadlineExceeded.
  if (Error e = ctx.Err()) return Fail(Errorf("{} \"{}\": {}", MethodWord(req.method), req.url, e));

  CURL* easy = curl_easy_init();
  if (!easy) return fail_with(kErrTransport, "curl_easy_init failed");
  Transfer transfer;
  transfer.max_body = opts.max_body;
  // The buffer is zeroed, so an empty first byte means curl wrote no detail and curl_easy_strerror
  // is used instead.
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(easy, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  // Keeps curl from using signals for its timeouts, because Do may run on many threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  // An empty proxy turns off every proxy, including the environment's.
  curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
  if (!options_.ca_file.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
  // The connect and TLS budgets are summed because curl's connect timeout covers both; count() is
  // passed as milliseconds, so 10000 + 5000 gives 15000.
  long connect_ms = static_cast<long>((options_.connect_timeout + options_.tls_handshake_timeout).count());
  if (connect_ms > 0) curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connect_ms);
  if (options_.total_timeout.count() > 0)
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  if (options_.tcp_keepalive.count() > 0) {
    // Converted to seconds, rounding down but never below 1: 1500 gives 1 and 500 also gives 1.
    long secs = std::max(1L, static_cast<long>(options_.tcp_keepalive.count() / 1000));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, secs);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, secs);
  }
  if (!options_.keep_alive) {
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  if (options_.follow_redirects) {
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 10L);
  }

  bool has_accept = false, has_accept_encoding = false, has_content_type = false;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : req.headers) {
    has_accept |= text::EqualFoldASCII(name, "Accept");
    has_accept_encoding |= text::EqualFoldASCII(name, "Accept-Encoding");
    has_content_type |= text::EqualFoldASCII(name, "Content-Type");
    // "Name;" is curl's form for sending a header with an empty value, whereas "Name:" would
    // remove it.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  // curl adds these on its own; we send only what the caller asked for.
  if (!has_accept) headers = curl_slist_append(headers, "Accept:");
  if (!has_content_type) headers = curl_slist_append(headers, "Content-Type:");
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  // curl decompresses gzip only when it set the header itself; if the caller set Accept-Encoding,
  // the body stays as sent.
  if (options_.decompress && !has_accept_encoding) curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");

  if (req.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // Any method with a body, and POST even without one, sends it through POSTFIELDS, which curl
    // does not copy; CUSTOMREQUEST then swaps the verb, as in a PUT with a body.
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, req.body.data());
    }
    if (req.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLM* multi = curl_multi_init();
  curl_multi_add_handle(multi, easy);
  // Wakes curl_multi_poll so a cancel is seen at once instead of after up to 50 ms; it is reset
  // before the multi handle is freed.
  DoneRegistration wake = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  const auto header_timeout = std::chrono::duration_cast<std::chrono::microseconds>(options_.response_header_timeout);
  CURLcode result = CURLE_OK;
  bool finished = false, header_timed_out = false;
  while (!finished) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (ctx.Done()) break;
    if (header_timeout.count() > 0) {
      long code = 0;
      curl_off_t sent_at = 0, now = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &sent_at);
      curl_easy_getinfo(easy, CURLINFO_TOTAL_TIME_T, &now);
      // The *_T times are in microseconds, hence the cast above. With a 10 s limit, a request sent
      // at 0.3 s with no code at 10.4 s has waited 10.1 s and times out.
      if (code == 0 && sent_at > 0 && now - sent_at > header_timeout.count()) {
        header_timed_out = true;
        break;
      }
    }
    // Sleeps up to 50 ms, or until socket activity or the OnDone wakeup.
    curl_multi_poll(multi, nullptr, 0, 50, nullptr);
  }
  wake.Reset();

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_multi_cleanup(multi);
  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);

  // The loop ended without a DONE message, so either the header timeout hit or the context
  // finished.
  if (!finished) {
    if (header_timed_out) return fail_with(kErrTimeout, "timeout awaiting response headers");
    return Fail(Errorf("{} \"{}\": {}", MethodWord(req.method), req.url, ctx.Err()));
  }
  // The body limit stopped the transfer, so this is a truncated success.
  if (result == CURLE_WRITE_ERROR && transfer.response.truncated) result = CURLE_OK;
  if (result != CURLE_OK) {
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: return fail_with(kErrTimeout, detail);
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY: return fail_with(kErrDNS, detail);
      default: return fail_with(kErrTransport, detail);
    }
  }
  // Any HTTP status, including 4xx and 5xx, is returned as success; only transport failures become
  // errors.
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

// The context sentinels are checked first. An error without any of these sentinels maps to None,
// just like an empty one.
Failure Classify(const Error& err) {
  if (!err) return Failure::None;
  if (Is(err, kErrCanceled)) return Failure::Canceled;
  if (Is(err, kErrDeadlineExceeded)) return Failure::Deadline;
  if (Is(err, kErrTimeout)) return Failure::Timeout;
  if (Is(err, kErrDNS)) return Failure::DNS;
  if (Is(err, kErrTransport)) return Failure::Other;
  return Failure::None;
}

// Names are matched case-insensitively, and the first of any duplicates is returned.
std::optional<std::string> HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (text::EqualFoldASCII(k, name)) return v;
  }
  return std::nullopt;
}

std::string LibraryUserAgent() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  return std::string("libcurl/") + (info && info->version ? info->version : "");
}

// ASCII letters and digits are kept, along with any ASCII byte listed in keep; every other byte,
// including each byte of a UTF-8 sequence, becomes uppercase %XX, so "a/b" with an empty keep
// gives "a%2Fb".
std::string PercentEscape(std::string_view s, std::string_view keep) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || (c < 0x80 && keep.find(static_cast<char>(c)) != std::string_view::npos)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Space passes through PercentEscape and is then turned into '+', so "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  std::string out = PercentEscape(s, "-_.~ ");
  std::replace(out.begin(), out.end(), ' ', '+');
  return out;
}

// '+' becomes a space; a malformed or cut-off escape such as "%zz" or a trailing "%4" is kept
// literally and sets *ok to false, and ok may be null.
std::string QueryUnescape(std::string_view s, bool* ok) {
  auto unhex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (ok) *ok = true;
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      int hi = i + 2 < s.size() ? unhex(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? unhex(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        if (ok) *ok = false;
        out += s[i];
        continue;
      }
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace velmora::http
