/*
 * Runs a scripted HTTP or HTTPS server on a loopback port for tests. It uses httplib for the
 * server, OpenSSL for a throw-away CA and server certificate, and zlib for gzip bodies. Every
 * request, whatever its method, lands in Impl::Serve, which records it under the mutex, wakes
 * waiters, picks a Reply from the scripts keyed by method and path, blocks if the reply hangs, and
 * hands the reply to Send for streaming. The scripts, the fallback, the recorded requests and the
 * release flag share one mutex and condition variable, so test threads may script and inspect
 * while worker threads serve. Stop releases held requests before stopping the listener and joining
 * its thread.
 */
#include "support/fake_http_server.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace velmora::testing {

namespace {

using namespace std::chrono_literals;

// Case-insensitive comparison for header names. The four-iterator std::equal treats strings of
// different length as unequal, and the unsigned char casts keep tolower defined for bytes above
// 127.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Decodes one form or query component: '+' becomes a space, and '%' with two hex digits becomes
// that byte, so "v+w" gives "v w". A '%' without two valid hex digits after it, as in "%zz" or a
// trailing "%4", is copied unchanged.
std::string FormDecode(std::string_view s) {
  auto unhex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && unhex(s[i + 1]) >= 0 && unhex(s[i + 2]) >= 0) {
      out += static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Pairs in order of appearance; repeated keys kept.
std::vector<std::pair<std::string, std::string>> ParseForm(std::string_view text) {
  // Splits on '&' and then on the first '='. Empty pieces, as in "a&&b", are skipped, and a piece
  // without '=' gets an empty value. Example: "k=v+w&k=2" yields (k, "v w") then (k, "2").
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view piece = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    out.emplace_back(FormDecode(piece.substr(0, eq)), FormDecode(value));
  }
  return out;
}

// ---- test certificate authority ----------------------------------------

struct KeyAndCert {
  // Raw OpenSSL handles with no destructor of their own; TestPKI's destructor frees both members
  // of each pair it holds.
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
};

// Turns any OpenSSL failure during certificate setup into an exception, which then escapes
// TestPKI's construction.
void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// Builds one extension from its OpenSSL config string and appends it. The context names both
// issuer and subject, so a value like "hash" can read the subject's public key.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyAndCert MakeCert(const char* common_name, const KeyAndCert* issuer, long serial) {
  KeyAndCert out;
  out.key = EVP_EC_gen("P-256");
  Check(out.key != nullptr, "key");
  out.cert = X509_new();
  // Version field 2 means X.509 v3, the version that carries the extensions added below.
  X509_set_version(out.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(out.cert), serial);
  // Starting an hour back keeps the certificate valid when a client's clock is slightly behind.
  X509_gmtime_adj(X509_getm_notBefore(out.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(out.cert), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(out.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                             0);
  X509_set_issuer_name(out.cert, issuer ? X509_get_subject_name(issuer->cert) : name);
  // The public key must be set before the extensions, because the subject key identifier "hash" is
  // computed from it.
  X509_set_pubkey(out.cert, out.key);
  X509* issuer_cert = issuer ? issuer->cert : out.cert;
  if (issuer) {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(out.cert, issuer_cert, NID_key_usage, "critical,digitalSignature");
    AddExt(out.cert, issuer_cert, NID_ext_key_usage, "serverAuth");
    AddExt(out.cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  } else {
    AddExt(out.cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(out.cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExt(out.cert, issuer_cert, NID_subject_key_identifier, "hash");
  }
  // Signs last, after every field and extension is in place, so the signature covers them all.
  Check(X509_sign(out.cert, issuer ? issuer->key : out.key, EVP_sha256()) > 0, "sign");
  return out;
}

// Made once per process; the CA file goes away when the process ends.
class TestPKI {
 public:
  // A function-local static: built on first use, with initialisation that C++ makes thread-safe,
  // and destroyed at normal process exit, which removes the CA file.
  static TestPKI& Get() {
    static TestPKI pki;
    return pki;
  }
  const std::string& ca_file() const { return ca_file_; }
  X509* server_cert() const { return server_.cert; }
  EVP_PKEY* server_key() const { return server_.key; }

 private:
  // The CA comes first because the server certificate is signed with its key. The PEM file name
  // carries 64 random bits, so separate test processes get separate files.
  TestPKI() {
    ca_ = MakeCert("velmora test CA", nullptr, 1);
    server_ = MakeCert("127.0.0.1", &ca_, 2);
    std::random_device rd;
    ca_file_ = (std::filesystem::temp_directory_path() / fmt::format("velmora-test-ca-{:08x}{:08x}.pem", rd(), rd()))
                   .string();
    // Writes the CA certificate to a memory BIO to get its PEM bytes, then copies them into the
    // file.
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, ca_.cert);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    std::ofstream(ca_file_, std::ios::binary).write(data, len);
    BIO_free(bio);
  }
  // Uses the error_code overload of remove so that a missing file does not throw during exit.
  ~TestPKI() {
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
    X509_free(server_.cert);
    EVP_PKEY_free(server_.key);
    X509_free(ca_.cert);
    EVP_PKEY_free(ca_.key);
  }
  KeyAndCert ca_, server_;
  std::string ca_file_;
};

// ---- HTTP dates ----------------------------------------------------------

constexpr const char* kDayShort[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kDayLong[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonth[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Broken-down UTC fields; weekday is 0 for Sunday, which matches the order of the day-name tables.
struct Civil {
  int year, month, day, hour, minute, second, weekday;
};

// Floors to whole seconds and then whole days, so fractions are dropped and times before the epoch
// still land on the right day. Example: 784111777 s is 9075 days plus 31777 s, and 31777 s is
// 08:49:37.
Civil ToCivil(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto secs = floor<seconds>(when);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  return Civil{int(ymd.year()),           int(unsigned(ymd.month())),       int(unsigned(ymd.day())),
               int(hms.hours().count()),  int(hms.minutes().count()),       int(hms.seconds().count()),
               int(weekday{days}.c_encoding())};
}

}  // namespace

std::string HttpDate(std::chrono::system_clock::time_point when) {
  // Day and month names come from the fixed English tables above, not from the locale.
  Civil c = ToCivil(when);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayShort[c.weekday], c.day, kMonth[c.month - 1],
                     c.year, c.hour, c.minute, c.second);
}

std::string HttpDateRFC850(std::chrono::system_clock::time_point when) {
  Civil c = ToCivil(when);
  // Two-digit year: 1994 gives 94 and 2005 gives 05.
  return fmt::format("{}, {:02}-{}-{:02} {:02}:{:02}:{:02} GMT", kDayLong[c.weekday], c.day, kMonth[c.month - 1],
                     c.year % 100, c.hour, c.minute, c.second);
}

std::string HttpDateAsctime(std::chrono::system_clock::time_point when) {
  Civil c = ToCivil(when);
  // {:>2} pads a one-digit day with a space, giving "Nov  6".
  return fmt::format("{} {} {:>2} {:02}:{:02}:{:02} {:04}", kDayShort[c.weekday], kMonth[c.month - 1], c.day, c.hour,
                     c.minute, c.second, c.year);
}

// Compresses in a single deflate call. Window bits 16 + MAX_WBITS select the gzip wrapper rather
// than zlib's, the buffer is sized from deflateBound plus slack so Z_FINISH completes at once, and
// total_out trims it to the bytes written.
std::string Gzip(std::string_view plain) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, static_cast<uLong>(plain.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
  zs.avail_in = static_cast<uInt>(plain.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// ---- RecordedRequest and Reply -------------------------------------------

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  // Returns the first match in headers order; an absent header gives nullopt rather than an empty
  // string.
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

// Both parse again on every call; query holds the raw text after '?', so all decoding happens
// here.
std::vector<std::pair<std::string, std::string>> RecordedRequest::QueryParams() const { return ParseForm(query); }
std::vector<std::pair<std::string, std::string>> RecordedRequest::FormFields() const { return ParseForm(body); }

// content_type keeps the struct's default, application/json.
Reply Reply::Json(int status, std::string json_text) {
  Reply r;
  r.status = status;
  r.body = std::move(json_text);
  return r;
}

Reply Reply::Text(int status, std::string text, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(text);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::Html(int status, std::string html) { return Text(status, std::move(html), "text/html; charset=utf-8"); }

// body stays empty; Send produces size copies of fill as it streams.
Reply Reply::Huge(size_t size, char fill, int status) {
  Reply r;
  r.status = status;
  r.content_type = "application/octet-stream";
  r.huge_size = size;
  r.fill = fill;
  return r;
}

// The stored body is already compressed, and Send passes it on byte for byte.
Reply Reply::Gzipped(int status, std::string_view plain, std::string content_type, bool declare_encoding) {
  Reply r = Text(status, Gzip(plain), std::move(content_type));
  if (declare_encoding) r.headers.emplace_back("Content-Encoding", "gzip");
  return r;
}

// Status and body keep their defaults (200, empty); once released, the reply is sent like any
// other.
Reply Reply::Hang() {
  Reply r;
  r.hang = true;
  return r;
}

// The lvalue overload returns a reference for chaining on a named Reply. The rvalue one lets a
// temporary such as Reply::Json(...).WithHeader(...) be chained and then moved into a vector or a
// call.
Reply& Reply::WithHeader(std::string name, std::string value) & {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply&& Reply::WithHeader(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

// ---- the server ------------------------------------------------------------

struct FakeHttpServer::Impl {
  // Holds either a reply sequence, read in order with next as its cursor, or a handler called once
  // per request.
  struct Script {
    std::vector<Reply> sequence;  // used when handler is empty
    size_t next = 0;
    Handler handler;
  };

  Scheme scheme;
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  // Set once by Stop, so later calls, including the destructor's, do nothing.
  bool stopped = false;
  std::mutex stop_mu;  // serialises Stop

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // request arrivals and releases
  // Keyed by (method, path). The path is the decoded path without its query; the method may be
  // "*".
  std::map<std::pair<std::string, std::string>, Script> scripts;
  Reply fallback = Reply::Text(404, "");
  std::vector<RecordedRequest> requests;
  // Once true it stays true, so hangs that arrive later answer at once.
  bool released = false;

  // Looks up the exact method first, then "*", then uses the fallback. A sequence returns its
  // entries in order and then repeats the last: with two replies, next values 0, 1, 2 pick indices
  // 0, 1, 1. OnSequence rejects empty sequences, so size() - 1 never wraps.
  Reply Pick(const RecordedRequest& rec) {
    Handler handler;
    {
      std::lock_guard lock(mu);
      auto it = scripts.find({rec.method, rec.path});
      if (it == scripts.end()) it = scripts.find({"*", rec.path});
      if (it == scripts.end()) return fallback;
      Script& s = it->second;
      if (!s.handler) {
        const Reply& r = s.sequence[std::min(s.next, s.sequence.size() - 1)];
        ++s.next;
        return r;
      }
      // Copying the handler means a script replaced during the call does not destroy the function
      // being run.
      handler = s.handler;
    }
    return handler(rec);  // outside the lock: a handler may script the server
  }

  // Records the request and notifies before choosing a reply, so WaitForRequests sees a hanging
  // request while it is still held.
  void Serve(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest rec;
    rec.method = req.method;
    rec.path = req.path;
    rec.target = req.target;
    size_t q = req.target.find('?');
    // query is the raw target text after the first '?'.
    if (q != std::string::npos) rec.query = req.target.substr(q + 1);
    for (const auto& [k, v] : req.headers) {
      // The server library adds these for its own handlers; no client sent them.
      if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") continue;
      rec.headers.emplace_back(k, v);
    }
    rec.body = req.body;
    rec.tls = scheme == Scheme::kHttps;
    {
      std::lock_guard lock(mu);
      requests.push_back(rec);
    }
    cv.notify_all();

    Reply reply = Pick(rec);
    if (reply.hang) {
      // The wait predicate rechecks released under the lock, so a release that happens between
      // Pick and the wait is not missed.
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return released; });
    }
    Send(reply, res);
  }

  // Always answers with a known length. A content provider with a length makes the library send
  // Content-Length, and a zero length goes through set_content instead.
  static void Send(const Reply& reply, httplib::Response& res) {
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.headers.emplace(k, v);
    // Shared so that the provider lambda, which the library copies and calls after Send returns,
    // keeps the body alive.
    auto body = std::make_shared<std::string>(reply.body);
    size_t length = reply.huge_size ? *reply.huge_size : body->size();
    if (length == 0) {
      // The library sends no length for an empty provider and the peer waits
      // for the close; an empty plain body gets "Content-Length: 0".
      res.set_content("", reply.content_type);
      return;
    }
    std::optional<size_t> drop_after = reply.drop_after;
    auto huge = reply.huge_size.has_value();
    char fill = reply.fill;
    // The library calls the provider with the current offset and the bytes still owed until all
    // length bytes are written; each call writes at most 64 KiB. With drop_after 10 on a 1000-byte
    // body, the first call writes 10 bytes and the next sees offset 10 and returns false. That
    // ends the response with 990 bytes missing.
    res.set_content_provider(length, reply.content_type,
                             [body, huge, fill, drop_after](size_t offset, size_t len, httplib::DataSink& sink) {
                               constexpr size_t kChunk = 64 * 1024;
                               size_t n = std::min(len, kChunk);
                               if (drop_after) {
                                 if (offset >= *drop_after) return false;
                                 n = std::min(n, *drop_after - offset);
                               }
                               // Huge bodies are built chunk by chunk from fill, so memory stays
                               // near 64 KiB whatever the size.
                               if (huge) {
                                 std::string chunk(n, fill);
                                 return sink.write(chunk.data(), chunk.size());
                               }
                               return sink.write(body->data() + offset, n);
                             });
  }
};

// For HTTPS, builds an SSLServer from the shared test PKI. Each method registered below sends any
// path to Serve through the raw Impl pointer, which is valid because Stop joins the listener
// before impl_ is destroyed.
FakeHttpServer::FakeHttpServer(Scheme scheme) : impl_(std::make_unique<Impl>()) {
  impl_->scheme = scheme;
  if (scheme == Scheme::kHttps) {
    TestPKI& pki = TestPKI::Get();
    impl_->server = std::make_unique<httplib::SSLServer>(pki.server_cert(), pki.server_key());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  httplib::Server& s = *impl_->server;
  // Idle keep-alive connections close after one second, which bounds how long Stop waits for
  // clients that are still connected.
  s.set_keep_alive_timeout(1);
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) { impl->Serve(req, res); };
  s.Get(".*", serve);
  s.Post(".*", serve);
  s.Put(".*", serve);
  s.Patch(".*", serve);
  s.Delete(".*", serve);
  s.Options(".*", serve);
  // Lets the system pick a free loopback port and returns it; a non-positive result means binding
  // failed.
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("fake server: cannot bind a loopback port");
  // The thread refers to the server owned by impl_, which outlives the thread because Stop joins
  // it.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  // stop() before the accept loop runs would be lost; wait for it.
  while (!s.is_running()) std::this_thread::sleep_for(1ms);
}

// Stop does nothing the second time, so destruction after an explicit Stop adds nothing more.
FakeHttpServer::~FakeHttpServer() { Stop(); }

int FakeHttpServer::Port() const { return impl_->port; }

std::string FakeHttpServer::BaseURL() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->scheme == Scheme::kHttps ? "https" : "http", impl_->port);
}

std::string FakeHttpServer::URL(std::string_view path_and_query) const { return BaseURL() + std::string(path_and_query); }

// Static: the first call creates the PKI and its file, even when no HTTPS server exists yet.
const std::string& FakeHttpServer::CAFile() { return TestPKI::Get().ca_file(); }

void FakeHttpServer::On(std::string method, std::string path, Reply reply) {
  OnSequence(std::move(method), std::move(path), {std::move(reply)});
}

// Rejecting an empty sequence keeps Pick's last-reply index valid. Replacing a script resets its
// cursor to the first reply.
void FakeHttpServer::OnSequence(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("fake server: empty reply sequence");
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{std::move(replies), 0, nullptr};
}

void FakeHttpServer::OnRequest(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[{std::move(method), std::move(path)}] = Impl::Script{{}, 0, std::move(handler)};
}

void FakeHttpServer::SetDefault(Reply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Filters a copied snapshot, so requests that arrive meanwhile are not included.
std::vector<RecordedRequest> FakeHttpServer::RequestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : Requests()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// After this, the count that WaitForRequests compares against starts again from zero.
void FakeHttpServer::ClearRequests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// The predicate is rechecked on every notify from Serve. A count of 0 returns true at once, and
// after ClearRequests only new arrivals count.
bool FakeHttpServer::WaitForRequests(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() >= count; });
}

// Sets released under the lock and then wakes all waiters; those blocked in Serve recheck the flag
// and go on to answer.
void FakeHttpServer::ReleaseHangs() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->released = true;
  }
  impl_->cv.notify_all();
}

// ReleaseHangs must come before server->stop(): otherwise workers held in Serve never return, and
// the join blocks forever. stop_mu makes concurrent calls take turns, and only the first does the
// work.
void FakeHttpServer::Stop() {
  std::lock_guard stop_lock(impl_->stop_mu);
  if (impl_->stopped) return;
  impl_->stopped = true;
  ReleaseHangs();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace velmora::testing
