#include "store/lockout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"

namespace velmora::store {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;
using testing::CapturingSink;
using testing::FakeClock;
using testing::Mode;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteRaw;

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr int64_t kStart = 1700000000;

// The protector is never used by the table; a throwaway one keeps the real
// user's configuration directory out of the tests.
class LockoutTest : public ::testing::Test {
 protected:
  Store Make() {
    return Store::New(scratch_.Path(), log::Logger(sink_, log::Level::Debug),
                      Options{.protector = platform::NewDataProtector({.key_dir = scratch_.File("keys")}),
                              .now = clock_.Fn()});
  }
  std::string Table() const { return ReadAll(scratch_.File("lockout.json")); }

  ScratchDir scratch_;
  FakeClock clock_{kStart};
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

TEST_F(LockoutTest, FailuresWarnThenLock) {
  struct Step {
    int failures;
    bool locked;
    int remaining_attempts;
    bool warn;
    int64_t remaining_lock_s;
  };
  const Step steps[] = {
      {1, false, 4, false, 0}, {2, false, 3, true, 0}, {3, false, 2, true, 0},
      {4, false, 1, true, 0},  {5, true, 0, false, 3600},
  };
  Store s = Make();
  for (const Step& want : steps) {
    SCOPED_TRACE(want.failures);
    LoginState got = s.RecordLoginFailure("user@example.com", false);
    const auto now = clock_.Now();
    EXPECT_EQ(got.Failures, want.failures);
    EXPECT_EQ(got.Locked(now), want.locked);
    EXPECT_EQ(got.RemainingAttempts(now), want.remaining_attempts);
    EXPECT_EQ(got.ShouldWarn(now), want.warn);
    EXPECT_EQ(got.RemainingLock(now), seconds(want.remaining_lock_s));
    EXPECT_EQ(got.UpdatedAt, kStart);
    EXPECT_EQ(s.LoginStateFor("user@example.com"), got);
  }
  EXPECT_EQ(s.LoginStateFor("user@example.com").LockedUntil, kStart + 3600);
  EXPECT_EQ(Table(), R"({"entries":{"user@example.com":{"failures":5,"locked_until":1700003600,"updated_at":1700000000}}})");
  EXPECT_EQ(Mode(scratch_.File("lockout.json")), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LockoutTest, ServerReportedLockoutLocksAtOnce) {
  Store s = Make();
  LoginState got = s.RecordLoginFailure("user@example.com", LooksLikeLockout("登录失败次数过多，请稍后再试"));
  EXPECT_EQ(got.Failures, 5);
  EXPECT_TRUE(got.Locked(clock_.Now()));
  EXPECT_EQ(got.LockedUntil, kStart + 3600);
}

TEST_F(LockoutTest, RemainingLockIsCutToWholeSeconds) {
  Store s = Make();
  LoginState got = s.RecordLoginFailure("user@example.com", true);
  clock_.Advance(minutes(10) + milliseconds(300));
  EXPECT_EQ(got.RemainingLock(clock_.Now()), seconds(3000 - 1));
  clock_.Advance(seconds(2999) + milliseconds(699));
  EXPECT_TRUE(got.Locked(clock_.Now()));
  EXPECT_EQ(got.RemainingLock(clock_.Now()), seconds(0));
}

TEST_F(LockoutTest, FailureWhileLockedRenewsTheLock) {
  Store s = Make();
  s.RecordLoginFailure("user@example.com", true);
  clock_.Advance(minutes(30));
  LoginState got = s.RecordLoginFailure("user@example.com", false);
  EXPECT_EQ(got.Failures, 6);
  EXPECT_EQ(got.LockedUntil, kStart + 1800 + 3600);
}

TEST_F(LockoutTest, ExpiredLockCountsAfresh) {
  Store s = Make();
  for (int i = 0; i < 5; ++i) s.RecordLoginFailure("user@example.com", false);
  clock_.Advance(hours(1));

  EXPECT_EQ(s.LoginStateFor("user@example.com"), LoginState{});
  LoginState got = s.RecordLoginFailure("user@example.com", false);
  EXPECT_EQ(got.Failures, 1);
  EXPECT_EQ(got.LockedUntil, 0);
  EXPECT_FALSE(got.Locked(clock_.Now()));
}

TEST_F(LockoutTest, OldFailuresAreForgotten) {
  Store s = Make();
  for (int i = 0; i < 4; ++i) s.RecordLoginFailure("old@example.com", false);
  clock_.Advance(hours(2) + seconds(1));

  EXPECT_EQ(s.LoginStateFor("old@example.com"), LoginState{});
  s.RecordLoginFailure("other@example.com", false);
  EXPECT_THAT(Table(), Not(HasSubstr("old@example.com")));
  EXPECT_EQ(s.RecordLoginFailure("old@example.com", false).Failures, 1);
}

TEST_F(LockoutTest, AddressesAreNormalised) {
  Store s = Make();
  s.RecordLoginFailure("  User@Example.COM\t", false);
  s.RecordLoginFailure("user@example.com", false);
  EXPECT_EQ(s.LoginStateFor(" USER@example.com ").Failures, 2);
  EXPECT_EQ(Table(), R"({"entries":{"user@example.com":{"failures":2,"locked_until":0,"updated_at":1700000000}}})");

  s.ClearLoginFailures("USER@EXAMPLE.COM");
  EXPECT_EQ(s.LoginStateFor("user@example.com"), LoginState{});
  EXPECT_EQ(Table(), R"({"entries":{}})");
}

TEST_F(LockoutTest, EmptyAddressIsNeverRecorded) {
  Store s = Make();
  for (const char* email : {"", "   ", "\t\n"}) {
    EXPECT_EQ(s.RecordLoginFailure(email, true), LoginState{});
    EXPECT_EQ(s.LoginStateFor(email), LoginState{});
    EXPECT_EQ(s.LoginStateFor(email).RemainingAttempts(clock_.Now()), 5);
  }
  EXPECT_FALSE(fs::exists(scratch_.File("lockout.json")));
}

TEST_F(LockoutTest, ClearingAnUnknownAddressDoesNotRewriteTheTable) {
  const std::string table = R"({"entries":{"a@example.com":{"failures":1,"locked_until":0,"updated_at":1}}}  )";
  WriteRaw(scratch_.File("lockout.json"), table);
  Make().ClearLoginFailures("nobody@example.com");
  EXPECT_EQ(Table(), table);
}

TEST_F(LockoutTest, DamagedTableActsAsEmptyAndIsReplaced) {
  for (const char* damaged : {"{\"entries\":", R"({"entries":[1]})", R"({"entries":{"a@x":{"failures":"3"}}})"}) {
    SCOPED_TRACE(damaged);
    sink_ = std::make_shared<CapturingSink>();
    WriteRaw(scratch_.File("lockout.json"), damaged);
    Store s = Make();
    EXPECT_EQ(s.LoginStateFor("a@x"), LoginState{});
    EXPECT_THAT(sink_->With("内容损坏，忽略"), SizeIs(1));
    EXPECT_EQ(s.RecordLoginFailure("a@x", false).Failures, 1);
    EXPECT_THAT(Table(), HasSubstr(R"("a@x":{"failures":1)"));
  }
  WriteRaw(scratch_.File("lockout.json"), "{}");
  EXPECT_EQ(Make().LoginStateFor("a@x"), LoginState{});
}

TEST(LooksLikeLockoutTest, RecognisesThePanelsWording) {
  struct Case {
    const char* message;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {"邮箱或密码错误", false},
      {"账号已锁定", true},
      {"尝试次数已用完", true},
      {"登录次数过多", true},
      {"请稍后再试", true},
      {"服务繁忙，请稍后", true},
      {"该账号已被限制登录", true},
      {"too many attempts", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeLockout(c.message), c.want) << c.message;
}

}  // namespace
}  // namespace velmora::store
