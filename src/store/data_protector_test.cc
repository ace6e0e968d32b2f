/*
 * Tests the data protector. Sealed blobs must round-trip, differ on each call, hide the plaintext,
 * and open only with the same machine identity, user ID, key directory and entropy. The fixture
 * writes two machine-id files into a scratch directory. Options points the protector at the first
 * of them, a keys subdirectory and user 1000, and KeyFile names the key file inside that
 * subdirectory.
 */
#include "platform/data_protector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_support.h"

namespace velmora::platform {
namespace {

using ::testing::HasSubstr;
using store::testing::Mode;
using store::testing::ReadAll;
using store::testing::ScratchDir;
using store::testing::WriteRaw;

namespace fs = std::filesystem;

class DataProtectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteRaw(scratch_.File("machine-id"), "3f1c2a9be0d44c7a8d1e5b6c7a8f9e01\n");
    WriteRaw(scratch_.File("machine-id-2"), "a5d0c0ffee0000000000000000000000\n");
  }
  DataProtectorOptions Options() const {
    return {.entropy = "Test/v01/record-name-xx",
            .key_dir = scratch_.File("keys"),
            .machine_id_paths = {scratch_.File("machine-id")},
            .uid = 1000};
  }
  std::string KeyFile() const { return scratch_.File("keys") + "/data-protection.key"; }

  ScratchDir scratch_;
};

TEST_F(DataProtectorTest, RoundTripWithAPrivateKeyFile) {
  auto p = NewDataProtector(Options());
  const std::string plain = "{\"auth_header\":\"secret\"}";
  auto a = p->Protect(plain);
  auto b = p->Protect(plain);
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_THAT(*a, ::testing::Not(HasSubstr("secret")));
  EXPECT_EQ(*p->Unprotect(*a), plain);
  // A second protector built from the same options opens the first one's blob, so the key is read
  // back from the file.
  EXPECT_EQ(*NewDataProtector(Options())->Unprotect(*b), plain);

  EXPECT_EQ(Mode(KeyFile()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Mode(scratch_.File("keys")), fs::perms::owner_all);
  // The key file holds exactly 32 bytes, in a directory only the owner may enter.
  EXPECT_EQ(ReadAll(KeyFile()).size(), 32u);
}

TEST_F(DataProtectorTest, OnlyTheSameUserMachineAndEntropyCanOpen) {
  struct Case {
    const char* name;
    std::function<void(DataProtectorOptions&)> change;
    bool opens;
  };
  // Each case changes one sealing option; a missing first machine-id path is skipped in favour of
  // the next readable one.
  const Case cases[] = {
      {"same", [](auto&) {}, true},
      {"first readable machine-id counts",
       [&](auto& o) { o.machine_id_paths = {scratch_.File("absent"), scratch_.File("machine-id")}; }, true},
      {"other machine", [&](auto& o) { o.machine_id_paths = {scratch_.File("machine-id-2")}; }, false},
      {"other user", [](auto& o) { o.uid = 0; }, false},
      {"other key file", [&](auto& o) { o.key_dir = scratch_.File("keys-2"); }, false},
      {"other entropy", [](auto& o) { o.entropy = "Test/v02/record-name-xx"; }, false},
  };
  auto sealed = NewDataProtector(Options())->Protect("payload");
  ASSERT_TRUE(sealed.has_value());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DataProtectorOptions o = Options();
    c.change(o);
    auto got = NewDataProtector(o)->Unprotect(*sealed);
    EXPECT_EQ(got.has_value(), c.opens);
    if (got) {
      EXPECT_EQ(*got, "payload");
    }
  }
  // Opening never creates a key file.
  EXPECT_FALSE(fs::exists(scratch_.File("keys-2")));
}

TEST_F(DataProtectorTest, DamagedBlobsDoNotOpen) {
  auto p = NewDataProtector(Options());
  std::string sealed = *p->Protect("payload");
  for (size_t i : {size_t{0}, size_t{5}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bad = sealed;
    // Flipping the low bit of the first, sixth, middle or last byte must each make opening fail.
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    EXPECT_FALSE(p->Unprotect(bad).has_value()) << "byte " << i;
  }
  // Empty input, a 20-byte truncation and 100 bytes of filler are all rejected.
  for (std::string bad : {std::string(), sealed.substr(0, 20), std::string(100, '\x01')}) {
    EXPECT_FALSE(p->Unprotect(bad).has_value());
  }
}

TEST_F(DataProtectorTest, DamagedKeyFileIsReplacedOnlyWhenSealing) {
  auto p = NewDataProtector(Options());
  std::string old = *p->Protect("payload");
  WriteRaw(KeyFile(), "short");

  // A key file of the wrong length makes opening fail and is left untouched.
  EXPECT_FALSE(p->Unprotect(old).has_value());
  EXPECT_EQ(ReadAll(KeyFile()), "short");

  // Sealing replaces the damaged key with a new one, written with mode 0600.
  auto fresh = p->Protect("payload");
  ASSERT_TRUE(fresh.has_value()) << fresh.error().Message();
  EXPECT_EQ(*p->Unprotect(*fresh), "payload");
  EXPECT_EQ(Mode(KeyFile()), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(DataProtectorTest, NoMachineIdentityNoSealing) {
  DataProtectorOptions o = Options();
  o.machine_id_paths = {scratch_.File("absent")};
  // A file holding only whitespace does not count as a machine identity, so with both paths
  // unusable sealing fails.
  WriteRaw(scratch_.File("blank"), " \n");
  o.machine_id_paths.push_back(scratch_.File("blank"));
  auto got = NewDataProtector(o)->Protect("payload");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), HasSubstr("本机标识"));
}

}  // namespace
}  // namespace velmora::platform
