/*
 * Tests that errors compare by node identity rather than text. Tests that Is and As see through
 * nested Errorf wraps with two causes, that only Error arguments become causes, and that Result
 * carries either a value or an error made by Fail.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

const Error kErrSentinel = Error::New("core: 内核未运行");

struct Payload {
  int code;
};

TEST(Error, EmptyIsNoError) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  EXPECT_FALSE(Is(e, kErrSentinel));
  EXPECT_EQ(As<Payload>(e), nullptr);
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  // The text is the same but the node is new, so the identity differs from the sentinel.
  Error same_text = Error::New(kErrSentinel.Message());
  EXPECT_FALSE(Is(same_text, kErrSentinel));
  EXPECT_TRUE(Is(kErrSentinel, kErrSentinel));
  EXPECT_TRUE(Is(Errorf("app: {}", kErrSentinel), kErrSentinel));
}

TEST(Error, IsAndAsLookThroughATwoCauseWrap) {
  Error with_payload = Error::WithPayload("panel said no", Payload{422});
  // both gets two causes, the inner Errorf and with_payload; wrapped adds one more level above it.
  Error both = Errorf("{}: {}", Errorf("outer: {}", kErrSentinel), with_payload);
  Error wrapped = Errorf("app: {}", both);

  // Each level's format only concatenates the messages below it; the causes add no separators of
  // their own.
  EXPECT_EQ(wrapped.Message(), "app: outer: core: 内核未运行: panel said no");
  EXPECT_TRUE(Is(wrapped, kErrSentinel));
  // Is matches any node in the chain, including errors made with WithPayload, not only sentinels.
  EXPECT_TRUE(Is(wrapped, with_payload));
  ASSERT_NE(As<Payload>(wrapped), nullptr);
  EXPECT_EQ(As<Payload>(wrapped)->code, 422);
  // A payload exists, but none is a std::string, so As returns nullptr.
  EXPECT_EQ(As<std::string>(wrapped), nullptr);
}

TEST(Error, NonErrorArgumentsAreNotCauses) {
  // The string and the int are formatted into the text, but the generic CollectCause overload
  // drops them as causes.
  Error e = Errorf("paths: 创建目录 {} 失败: {}", std::string("/x"), 5);
  EXPECT_TRUE(e.Causes().empty());
  EXPECT_EQ(e.Message(), "paths: 创建目录 /x 失败: 5");
}

TEST(Error, ResultCarriesValueOrError) {
  auto ok = []() -> Result<int> { return 7; }();
  auto bad = []() -> Result<int> { return Fail(kErrSentinel); }();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 7);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(Is(bad.error(), kErrSentinel));
}

}  // namespace
}  // namespace velmora
