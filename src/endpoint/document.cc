#include "endpoint/document.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

#include "base/text.h"

namespace velmora::endpoint {

namespace {

// The nonce is set to 12 bytes explicitly with EVP_CTRL_GCM_SET_IVLEN, and it fills the first 12
// bytes of every sealed blob; the 16-byte tag fills the last.
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

// The -1 for non-hex characters is what ParseFingerprint uses to drop separators.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of the index into kAlphabet; '=' and every other character give -1, so DecodeBase64 must
// handle padding before it calls this.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Keeps the input order and drops entries that are empty after trimming; {" a ", "", "b"} gives
// {"a", "b"}.
std::vector<std::string> CleanList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string t = Trimmed(s);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

// Every non-hex character is discarded, not rejected, so "0x12" keeps "012" and then fails as odd.
velmora::Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (HexValue(c) >= 0) digits += c;
  }
  // For example "AB:C" leaves three digits and fails here; an input with no digits gives an empty
  // vector.
  if (digits.size() % 2 != 0) {
    return Fail(Errorf("endpoint: 指纹的十六进制位数为奇数 ({} 位)", digits.size()));
  }
  std::vector<uint8_t> out;
  out.reserve(digits.size() / 2);
  for (size_t i = 0; i < digits.size(); i += 2) {
    // High nibble first: the pair "aB" gives 0xAB.
    out.push_back(static_cast<uint8_t>(HexValue(digits[i]) << 4 | HexValue(digits[i + 1])));
  }
  return out;
}

Key DeriveKey(std::string_view key_text, std::span<const uint8_t> fingerprint) {
  // The setting is base64 text, but it is the text itself that is hashed:
  // documents sealed elsewhere were made that way.
  std::string input(key_text);
  // The raw fingerprint bytes follow the text with no separator, so ("abc", "def") and ("abcdef",
  // none) give the same key.
  input.append(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
  Key key{};
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
  return key;
}

std::string EncodeBase64(std::string_view bytes) {
  std::string out;
  // Rounds up to whole 4-character groups: 1 byte reserves 4, 4 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // A 1-byte tail emits two characters plus "==", and a 2-byte tail emits three plus "=". For "f"
  // (0x66), v is 0x660000, the indexes are 25 and 32, and the result is "Zg==".
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += '=';
  }
  return out;
}

velmora::Result<std::string> DecodeBase64(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    // Only CR and LF are dropped; a space stays in and later fails the length or character check.
    if (c != '\r' && c != '\n') clean += c;
  }
  if (clean.size() % 4 != 0) return Fail(Error::New("endpoint: base64 长度不是 4 的倍数"));
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    // '=' is accepted only in the third or fourth slot of the final group; anywhere else it
    // reaches Base64Value and fails.
    bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = Base64Value(c);
      // pad > 0 rejects a data character after a '=', as in "Zg=a". The reported position is
      // 1-based in the text after line breaks are removed.
      if (v[k] < 0 || pad > 0) {
        return Fail(Errorf("endpoint: base64 第 {} 个字符非法", i + k + 1));
      }
    }
    uint32_t word = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    out += static_cast<char>(word >> 16 & 0xFF);
    // Each '=' removes one output byte: "YmE=" has pad 1 and yields the two bytes "ba".
    if (pad < 2) out += static_cast<char>(word >> 8 & 0xFF);
    if (pad < 1) out += static_cast<char>(word & 0xFF);
  }
  return out;
}

velmora::Result<std::string> DecryptRaw(std::string_view bytes, const Key& key) {
  // The minimum is 12 + 16 + 1 = 29 bytes, so an empty ciphertext is refused; EncryptRaw likewise
  // refuses empty plaintext.
  if (bytes.size() < kNonceSize + kTagSize + 1) return Fail(kErrShortCiphertext);
  auto nonce = reinterpret_cast<const unsigned char*>(bytes.data());
  std::string_view sealed = bytes.substr(kNonceSize);
  std::string_view body = sealed.substr(0, sealed.size() - kTagSize);
  // Copied into a mutable string because EVP_CIPHER_CTX_ctrl takes a non-const pointer.
  std::string tag(sealed.substr(sealed.size() - kTagSize));

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::New("endpoint: 无法创建解密上下文"));
  // GCM output is as long as its input, so body.size() bytes are enough.
  std::string plain(body.size(), '\0');
  int len = 0;
  // The order matters: the cipher is chosen first, the nonce length is set before the key and
  // nonce are loaded, and the expected tag is set before EVP_DecryptFinal_ex.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                              reinterpret_cast<const unsigned char*>(body.data()), static_cast<int>(body.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1;
  if (!ok) return Fail(Error::New("endpoint: 解密初始化失败"));
  int final_len = 0;
  // Final is where the tag is checked. A wrong key or any flipped byte in the nonce, body or tag
  // ends here, and the decrypted bytes in plain are discarded.
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &final_len) != 1) {
    return Fail(Error::New("endpoint: 消息认证失败"));
  }
  plain.resize(static_cast<size_t>(len + final_len));
  return plain;
}

velmora::Result<std::string> DecryptBase64(std::string_view text, const Key& key) {
  auto raw = DecodeBase64(text::TrimSpace(text));
  if (!raw) return Fail(raw.error());
  return DecryptRaw(*raw, key);
}

velmora::Result<std::string> EncryptRaw(std::string_view plaintext, const Key& key) {
  if (plaintext.empty()) return Fail(Error::New("endpoint: 明文为空"));
  // Allocates the whole nonce || body || tag layout once; a 1-byte plaintext gives 29 bytes.
  std::string out(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  if (RAND_bytes(nonce, kNonceSize) != 1) return Fail(Error::New("endpoint: 无法生成随机数"));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return Fail(Error::New("endpoint: 无法创建加密上下文"));
  int len = 0, final_len = 0;
  auto* body = nonce + kNonceSize;
  // The tag is fetched only after EncryptFinal and is written directly after the ciphertext, at
  // body + len + final_len.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &len, reinterpret_cast<const unsigned char*>(plaintext.data()),
                              static_cast<int>(plaintext.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, body + len + final_len) == 1;
  if (!ok) return Fail(Error::New("endpoint: 加密失败"));
  return out;
}

velmora::Result<Payload> DecodePayload(std::string_view plaintext) {
  auto parsed = json::Parse(plaintext);
  if (!parsed) return Fail(parsed.error());
  const json::Json& j = *parsed;
  if (!j.is_object()) return Fail(Error::New("json: 明文不是 JSON 对象"));
  Payload p;
  json::Reader r(j, "payload");
  // Missing fields leave their defaults; a present field of the wrong type records an error in r.
  r.StringList("api", p.api).StringList("sub", p.sub).String("notice", p.notice);
  // "update" is read only when the top-level fields had no error; otherwise that earlier error is
  // returned at the r.Err() check.
  if (const json::Json* u = r.Field("update"); u && !r.Err()) {
    Payload::Update up;
    json::Reader ur(*u, "update");
    ur.String("version", up.version)
        .Int("version_code", up.version_code)
        .String("url", up.url)
        .Bool("force", up.force)
        .String("note", up.note);
    if (Error e = ur.Err()) return Fail(e);
    p.update = std::move(up);
  }
  if (Error e = r.Err()) return Fail(e);
  return p;
}

std::optional<Endpoints> ToDomain(const Payload& payload, int64_t issued_at) {
  Endpoints e;
  e.APIHosts = CleanList(payload.api);
  // A payload whose API entries are all blank yields no result, which Seal uses to reject it.
  if (e.APIHosts.empty()) return std::nullopt;
  e.SubHosts = CleanList(payload.sub);
  e.Notice = Trimmed(payload.notice);
  if (payload.update) {
    UpdateInfo u{Trimmed(payload.update->version), payload.update->version_code, Trimmed(payload.update->url),
                 payload.update->force, Trimmed(payload.update->note)};
    // The update is kept only when both version and URL are non-blank after trimming; version_code
    // and force are taken as they are.
    if (!u.Version.empty() && !u.URL.empty()) e.Update = std::move(u);
  }
  e.IssuedAt = issued_at;
  return e;
}

std::string_view DocumentError::Message() const {
  switch (kind) {
    case Kind::Envelope: return "下发文件外层无法解析";
    case Kind::Version: return "下发文件格式版本不支持";
    case Kind::NoCiphertext: return "下发文件没有密文";
    case Kind::Decrypt: return "下发文件解密失败（密钥不对或内容被篡改）";
    case Kind::Plaintext: return "下发文件明文无法解析";
  }
  // Reached only for a value outside the enum.
  return "";
}

std::expected<Document, DocumentError> OpenDocument(std::string_view bytes, const Key& key) {
  using Kind = DocumentError::Kind;
  auto fail = [](Kind kind, Error cause = {}, json::Json got = nullptr) {
    return std::unexpected(DocumentError{kind, std::move(cause), std::move(got)});
  };
  auto parsed = json::Parse(bytes);
  if (!parsed) return fail(Kind::Envelope, parsed.error());
  const json::Json& env = *parsed;
  if (!env.is_object()) return fail(Kind::Envelope, Error::New("json: 外层不是 JSON 对象"));
  int64_t t = 0;
  std::string d;
  json::Reader r(env, "envelope");
  // "t" and "d" are type-checked before the version, so {"v":1,"t":"3"} is an Envelope error, not
  // a Version error.
  r.Int("t", t).String("d", d);
  if (Error e = r.Err()) return fail(Kind::Envelope, e);
  const json::Json* v = r.Field("v");
  // Missing, non-integer or different "v" values all give Version; got records what was found, or
  // null when absent.
  if (!v || !v->is_number_integer() || v->get<int64_t>() != kDocumentVersion) {
    return fail(Kind::Version, {}, v ? *v : json::Json(nullptr));
  }
  // An absent "d" leaves d empty and is treated the same as "d":"".
  if (d.empty()) return fail(Kind::NoCiphertext);
  auto plain = DecryptBase64(d, key);
  if (!plain) return fail(Kind::Decrypt, plain.error());
  auto payload = DecodePayload(*plain);
  if (!payload) return fail(Kind::Plaintext, payload.error());
  // The decrypted text is kept next to the parsed payload.
  return Document{t, std::move(*payload), std::move(*plain)};
}

velmora::Result<std::string> Seal(std::string_view payload_json, int64_t issued_at, const Key& key) {
  // The same decoding and host check OpenDocument and the client apply; an input with no usable
  // API host fails here.
  auto payload = DecodePayload(payload_json);
  if (!payload) return Fail(Errorf("endpoint: 明文无法解析: {}", payload.error()));
  if (!ToDomain(*payload, issued_at)) return Fail(Error::New("endpoint: 明文里没有面板域名"));
  // This cannot fail, because DecodePayload already parsed the same text. What gets encrypted is
  // the re-serialized JSON, not the caller's bytes, so a leading byte-order mark or the input's
  // formatting does not reach the document.
  auto parsed = json::Parse(payload_json);
  auto sealed = EncryptRaw(json::Dump(*parsed), key);
  if (!sealed) return Fail(sealed.error());
  json::Json env = json::Json::object();
  env["v"] = kDocumentVersion;
  env["t"] = issued_at;
  env["d"] = EncodeBase64(*sealed);
  return json::Dump(env);
}

}  // namespace velmora::endpoint
