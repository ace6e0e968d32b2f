/*
 * Checks that NamedEvent handles opened with the same directory and name share one manual-reset
 * event, and that Open refuses bad names.
 */
#include "platform/named_event.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;

TEST(NamedEventTest, ManualResetSharedByName) {
  fs::path dir = fs::path(::testing::TempDir()) / "named-event";
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto setter = NamedEvent::Open(dir.string(), "Velmora_CoreStop_42");
  auto waiter = NamedEvent::Open(dir.string(), "Velmora_CoreStop_42");
  ASSERT_TRUE(setter && waiter);
  EXPECT_FALSE(waiter->IsSet());
  // While the event is unset, a wait runs out its timeout and returns false.
  EXPECT_FALSE(waiter->Wait(std::chrono::milliseconds(60)));

  // Set before anyone waits: the signal stays until reset.
  ASSERT_FALSE(setter->Set());
  EXPECT_TRUE(waiter->Wait(std::chrono::seconds(1)));
  EXPECT_TRUE(waiter->IsSet());
  // Set and Reset may be repeated without error.
  ASSERT_FALSE(setter->Set());
  ASSERT_FALSE(setter->Reset());
  ASSERT_FALSE(setter->Reset());
  EXPECT_FALSE(waiter->IsSet());

  // A set from another thread wakes a waiter that is already blocked.
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (void)setter->Set();
  });
  EXPECT_TRUE(waiter->Wait(std::chrono::seconds(20)));
  later.join();
  fs::remove_all(dir);
}

TEST(NamedEventTest, RefusesNamesThatAreNotOneComponent) {
  // A name must be one path component. Empty names, dot entries, slashes and an embedded NUL are
  // refused, and so is an empty directory.
  for (const std::string& name : std::vector<std::string>{"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(NamedEvent::Open("/tmp", name));
  }
  EXPECT_FALSE(NamedEvent::Open("", "name"));
}

}  // namespace
}  // namespace velmora::platform
