/*
 * Tests the endpoint document code one layer at a time: fingerprint parsing, key derivation,
 * base64, the GCM blob, payload cleanup, how OpenDocument classifies each failure, and a full
 * Seal/OpenDocument round trip.
 */
#include "endpoint/document.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace velmora::endpoint {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Lowercase, two digits per byte, to compare keys with a digest written as text.
std::string Hex(std::span<const uint8_t> bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

TEST(Fingerprint, SeparatorsDoNotMatterAndOddDigitsFail) {
  struct Case {
    const char* text;
    std::vector<uint8_t> want;
  };
  // Separator-only input has no digits, so it parses to an empty fingerprint rather than an error.
  const Case cases[] = {
      {"", {}},
      {" : - ", {}},
      {"ab:CD:01", {0xAB, 0xCD, 0x01}},
      {"AB-cd 01", {0xAB, 0xCD, 0x01}},
      {"abcd01", {0xAB, 0xCD, 0x01}},
  };
  for (const Case& c : cases) {
    auto got = ParseFingerprint(c.text);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.want) << c.text;
  }
  // Three digits after the colon is dropped, so this is odd and fails.
  EXPECT_FALSE(ParseFingerprint("AB:C").has_value());
}

TEST(Key, IsTheDigestOfTheSettingTextAndFingerprint) {
  // SHA-256("abc"): the text is hashed as written, not base64-decoded first.
  EXPECT_EQ(Hex(DeriveKey("abc", {})), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // SHA-256("abc" 0x64 0x65 0x66) equals SHA-256("abcdef").
  const std::vector<uint8_t> fp = {'d', 'e', 'f'};
  // The fingerprint bytes are appended to the text before hashing, with nothing marking the join.
  EXPECT_EQ(DeriveKey("abc", fp), DeriveKey("abcdef", {}));
}

TEST(Base64, RoundTripsAndRejectsForeignText) {
  // Lengths 0 to 6 cover both padding tails and whole groups; the last sample checks NUL and high
  // bytes.
  const std::string samples[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xff\x10", 3)};
  for (const std::string& s : samples) {
    auto back = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(DecodeBase64("Zm9v\r\nYmE=").value_or("?"), "fooba");
  // In order: length 3, a '!', data after '=', '=' at the start, '=' in a non-final group, and
  // length 5, which fails on length before the space is examined.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zg=a", "=Zm9", "Zm9vYmE=Zm9v", "Zm 9v"}) {
    EXPECT_FALSE(DecodeBase64(bad).has_value()) << bad;
  }
}

TEST(Cipher, OpensWhatItSealsAndNothingElse) {
  Key key = DeriveKey("k", {});
  auto sealed = EncryptRaw("x", key);
  ASSERT_TRUE(sealed.has_value());
  // 12 nonce + 1 ciphertext + 16 tag.
  EXPECT_EQ(sealed->size(), 29u);
  EXPECT_EQ(DecryptRaw(*sealed, key).value_or("?"), "x");

  auto again = EncryptRaw("x", key);
  EXPECT_NE(*sealed, *again) << "every seal takes a fresh nonce";

  // 28 bytes is one short of the 29-byte minimum, so it fails before any decryption.
  EXPECT_TRUE(Is(DecryptRaw(std::string(28, '\0'), key).error(), kErrShortCiphertext));
  EXPECT_FALSE(DecryptRaw(*sealed, DeriveKey("other", {})).has_value());
  // Flips one bit in the nonce (0), in the single ciphertext byte (12) and in the last tag byte
  // (28); each must fail authentication.
  for (size_t i : {0u, 12u, 28u}) {
    std::string tampered = *sealed;
    tampered[i] ^= 1;
    EXPECT_FALSE(DecryptRaw(tampered, key).has_value()) << "byte " << i;
  }
  // DecryptBase64 trims the surrounding spaces and newline before decoding.
  EXPECT_EQ(DecryptBase64("  " + EncodeBase64(*sealed) + "\n", key).value_or("?"), "x");
}

TEST(Payload, ToDomainCleansEntries) {
  struct Case {
    const char* name;
    const char* payload;
    bool want_result;
    std::vector<std::string> want_api;
    std::vector<std::string> want_sub;
    bool want_update;
  };
  // Blank entries in either list are dropped after trimming, and the update survives only with
  // both a version and a URL.
  const Case cases[] = {
      {"trimmed, blanks dropped, order kept",
       R"({"api":[" https://b ","","https://a"],"sub":["s1"," ","s2 "]})",
       true,
       {"https://b", "https://a"},
       {"s1", "s2"},
       false},
      {"only blank api", R"({"api":[" ","\t"],"sub":["s1"]})", false, {}, {}, false},
      {"no api", R"({"sub":["s1"]})", false, {}, {}, false},
      {"sub absent", R"({"api":["https://a"]})", true, {"https://a"}, {}, false},
      {"update complete", R"({"api":["h"],"update":{"version":" 2.0 ","url":" https://dl "}})", true, {"h"}, {}, true},
      {"update without url", R"({"api":["h"],"update":{"version":"2.0","url":" "}})", true, {"h"}, {}, false},
      {"update without version", R"({"api":["h"],"update":{"url":"https://dl"}})", true, {"h"}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto payload = DecodePayload(c.payload);
    ASSERT_TRUE(payload.has_value()) << payload.error().Message();
    auto e = ToDomain(*payload, 77);
    ASSERT_EQ(e.has_value(), c.want_result);
    if (!e) continue;
    EXPECT_EQ(e->APIHosts, c.want_api);
    EXPECT_EQ(e->SubHosts, c.want_sub);
    EXPECT_EQ(e->Update.has_value(), c.want_update);
    EXPECT_EQ(e->IssuedAt, 77);
    EXPECT_FALSE(e->DNSRelay.has_value());
  }

  auto full = DecodePayload(
      R"({"api":["h"],"update":{"version":"2.0","version_code":20,"url":"u","force":true,"note":" n "}})");
  ASSERT_TRUE(full.has_value());
  // The note " n " comes back trimmed to "n"; the integer and bool fields pass through unchanged.
  EXPECT_EQ(ToDomain(*full, 1)->Update, (UpdateInfo{"2.0", 20, "u", true, "n"}));

  // In order: api as a string, a non-string list item, a top-level array, force as a string, and
  // truncated JSON.
  for (const char* bad : {R"({"api":"h"})", R"({"api":[1]})", R"(["h"])", R"({"api":["h"],"update":{"force":"yes"}})",
                          "{"}) {
    EXPECT_FALSE(DecodePayload(bad).has_value()) << bad;
  }
}

TEST(Document, OpenTellsWhyItFailed) {
  Key key = DeriveKey("k", {});
  // Builds a valid version-1 envelope around arbitrary raw bytes, so a case can reach the decrypt
  // and payload stages.
  auto wrap = [](std::string_view raw) { return fmt::format(R"({{"v":1,"t":3,"d":"{}"}})", EncodeBase64(raw)); };
  using Kind = DocumentError::Kind;
  struct Case {
    const char* name;
    std::string doc;
    Kind want;
  };
  // The cases follow OpenDocument's check order: envelope shape, version, ciphertext presence,
  // decryption, then payload.
  const Case cases[] = {
      {"not JSON", "nope", Kind::Envelope},
      {"an array", "[1]", Kind::Envelope},
      {"t as text", R"({"v":1,"t":"3","d":"AAAA"})", Kind::Envelope},
      {"version 2", R"({"v":2,"t":3,"d":"AAAA"})", Kind::Version},
      {"no version", R"({"t":3,"d":"AAAA"})", Kind::Version},
      {"no ciphertext", R"({"v":1,"t":3})", Kind::NoCiphertext},
      {"bad base64", R"({"v":1,"t":3,"d":"***"})", Kind::Decrypt},
      {"28 bytes", wrap(std::string(28, 'z')), Kind::Decrypt},
      {"other key", Seal(R"({"api":["h"]})", 3, DeriveKey("x", {})).value_or(""), Kind::Decrypt},
      {"plaintext not a payload", wrap(EncryptRaw(R"({"api":7})", key).value_or("")), Kind::Plaintext},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = OpenDocument(c.doc, key);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, c.want);
  }
  // No "t" here; a missing "t" is accepted, so the version check is what fails, and got holds the
  // 2.
  auto v2 = OpenDocument(R"({"v":2,"d":"AAAA"})", key);
  EXPECT_EQ(v2.error().got, 2);
  // The cause keeps the lower-level error, so callers can still tell the short-ciphertext case
  // apart.
  EXPECT_TRUE(Is(OpenDocument(wrap(std::string(28, 'z')), key).error().cause, kErrShortCiphertext));
}

TEST(Document, SealedDocumentOpens) {
  // A non-empty fingerprint, so the round trip covers the appended bytes too.
  Key key = DeriveKey("k", std::vector<uint8_t>{1, 2});
  // A byte-order mark, a non-ASCII notice and a negative issued_at must all survive sealing and
  // opening.
  auto doc = Seal("\xEF\xBB\xBF{\"api\":[\"https://a\"],\"sub\":[\"s\"],\"notice\":\"公告\"}", -5, key);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  auto env = json::Parse(*doc);
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ((*env)["v"], 1);
  EXPECT_EQ((*env)["t"], -5);

  auto opened = OpenDocument(*doc, key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->issued_at, -5);
  EXPECT_THAT(opened->payload.api, ElementsAre("https://a"));
  EXPECT_EQ(opened->payload.notice, "公告");

  EXPECT_FALSE(Seal(R"({"api":[" "]})", 1, key).has_value()) << "the client would reject it";
  EXPECT_FALSE(Seal("{", 1, key).has_value());
  EXPECT_FALSE(Seal("", 1, key).has_value());
}

}  // namespace
}  // namespace velmora::endpoint
