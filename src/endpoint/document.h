// The encrypted endpoint document: its key, its envelope and its payload.
// Both the client (which opens documents) and the operator's tool (which
// seals them) use this code, so whatever the tool seals the client opens.
//
// Threading: every function here is pure or uses only thread-safe library
// state; call them from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "endpoint/endpoints.h"

namespace velmora::endpoint {

// The AES-256 key that opens documents.
using Key = std::array<uint8_t, 32>;

inline const Error kErrShortCiphertext = Error::New("endpoint: 密文长度不足");

// The envelope's format version this code reads and writes.
inline constexpr int64_t kDocumentVersion = 1;

// Keeps only the hexadecimal digits of text (so "AB:CD", "ab cd" and "ABCD"
// agree) and decodes them; an empty result means no fingerprint. An odd
// number of digits is an error.
velmora::Result<std::vector<uint8_t>> ParseFingerprint(std::string_view text);

// SHA-256 of the key setting's text as configured, followed by the
// fingerprint bytes.
Key DeriveKey(std::string_view key_text, std::span<const uint8_t> fingerprint);

// Standard base64 with padding; line breaks are ignored, anything else that
// is not part of the alphabet is an error.
std::string EncodeBase64(std::string_view bytes);
velmora::Result<std::string> DecodeBase64(std::string_view text);

// nonce (12 bytes) || ciphertext || tag (16 bytes), AES-256-GCM, no additional data.
velmora::Result<std::string> DecryptRaw(std::string_view bytes, const Key& key);
// Trims white space, decodes base64, then DecryptRaw.
velmora::Result<std::string> DecryptBase64(std::string_view text, const Key& key);
// The inverse of DecryptRaw with a fresh random nonce.
velmora::Result<std::string> EncryptRaw(std::string_view plaintext, const Key& key);

// The decrypted payload, with the types the document promises.
struct Payload {
  std::vector<std::string> api;
  std::vector<std::string> sub;
  std::string notice;
  struct Update {
    std::string version;
    int64_t version_code = 0;
    std::string url;
    bool force = false;
    std::string note;
  };
  std::optional<Update> update;
};

velmora::Result<Payload> DecodePayload(std::string_view plaintext);
// The resolved form of a payload: entries trimmed, blank ones dropped. No
// result when no API host is left.
std::optional<Endpoints> ToDomain(const Payload& payload, int64_t issued_at);

// Why a document could not be opened; each kind has its own log message.
struct DocumentError {
  enum class Kind { Envelope, Version, NoCiphertext, Decrypt, Plaintext };
  Kind kind = Kind::Envelope;
  Error cause;        // empty for Version and NoCiphertext
  json::Json got;     // Version only: the "v" found, or null
  // The message the client logs for this kind.
  std::string_view Message() const;
};

struct Document {
  int64_t issued_at = 0;
  Payload payload;
  // The decrypted payload as it was sealed.
  std::string plaintext;
};

std::expected<Document, DocumentError> OpenDocument(std::string_view bytes, const Key& key);

// Checks that payload_json is a payload the client would accept (at least
// one API host) and seals it into envelope text {"v":1,"t":…,"d":"…"}.
velmora::Result<std::string> Seal(std::string_view payload_json, int64_t issued_at, const Key& key);

}  // namespace velmora::endpoint
