/*
 * Exercises Store against a real scratch data directory and a real data protector, whose key
 * directory and machine-id file live in the same scratch tree. Each Store comes from the fixture's
 * Make, which routes its log output at debug level to a capturing sink, so tests can assert on
 * exact message lines. Tests then check the files on disk byte for byte, their permission bits,
 * and what the Load calls return. Damage is injected by writing raw bytes with WriteRaw before a
 * Store reads them, and many cases swap in a fresh sink so each case's log count starts at zero.
 */
#include "store/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/test_support.h"

namespace velmora::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using testing::CapturingSink;
using testing::Mode;
using testing::ReadAll;
using testing::ScratchDir;
using testing::WriteRaw;

namespace fs = std::filesystem;
// The permission bits expected on every file the store writes and on the protector's key file:
// read and write for the owner, nothing for group or others, the same 0600 that WriteRaw uses.
constexpr auto kOwnerOnly = fs::perms::owner_read | fs::perms::owner_write;

// Each test gets its own scratch tree holding the data directory, a key directory and a machine-id
// file. Members initialise in declaration order, so scratch_ comes before data_ and machine_id_,
// which are paths inside it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data_);
    // The machine-id file must exist before any protector is built, because ProtectorOptions names
    // it as one of the protector's inputs.
    WriteRaw(machine_id_, "3f1c2a9be0d44c7a8d1e5b6c7a8f9e01\n");
  }

  // These are the baseline protector inputs. The cross-user test copies them and changes one field
  // at a time, so that a load with the changed options must fail to open what the baseline sealed.
  platform::DataProtectorOptions ProtectorOptions() const {
    return {.entropy = std::string(kCredentialsEntropy),
            .key_dir = scratch_.File("keys"),
            .machine_id_paths = {machine_id_},
            .uid = 1000};
  }

  // Builds a fresh Store each time it is called and reads data_ at that moment, so a test that
  // reassigns data_ before calling Make gets a Store on the new path. The logger is bound to the
  // sink_ pointer as it stands when Make is called, so a test that replaces sink_ must call Make
  // after the replacement.
  Store Make(platform::DataProtectorOptions p) const {
    return Store::New(data_, log::Logger(sink_, log::Level::Debug),
                      Options{.protector = platform::NewDataProtector(std::move(p))});
  }
  Store Make() const { return Make(ProtectorOptions()); }

  // Gives the path of a file directly inside the data directory, matching the store's
  // one-file-per-record layout.
  std::string File(std::string_view name) const { return (fs::path(data_) / name).string(); }

  // Declared first so that it is constructed before the path members below that call File on it,
  // and destroyed after them.
  ScratchDir scratch_;
  std::string data_ = scratch_.File("data");
  std::string machine_id_ = scratch_.File("machine-id");
  // Shared with every Logger that Make builds. Replacing the pointer gives later Stores a fresh
  // empty sink, while Stores built earlier keep writing to the old one.
  std::shared_ptr<CapturingSink> sink_ = std::make_shared<CapturingSink>();
};

// A complete record: AuthHeader and SubscribeToken are both non-empty, which SaveCredentials
// requires. Their distinctive substrings let tests search raw file bytes and log lines for leaks.
const Credentials kCreds{.AuthHeader = "Bearer aX9-auth-secret",
                         .SubscribeToken = "tok-7f3e9c1d",
                         .Email = "user@example.com",
                         .SavedAt = 1700000000};

// ---- credentials ----

TEST_F(StoreTest, CredentialsRoundTripOwnerOnlyAndNeverInClear) {
  Store s = Make();
  // An empty Error converts to false, so ASSERT_FALSE means the save succeeded.
  ASSERT_FALSE(s.SaveCredentials(kCreds));

  const std::string file = File("credentials.dat");
  EXPECT_EQ(Mode(file), kOwnerOnly);
  const std::string raw = ReadAll(file);
  // None of the three text fields may appear in the bytes on disk, although a plain JSON write
  // would contain all three.
  for (const std::string& secret : {kCreds.AuthHeader, kCreds.SubscribeToken, kCreds.Email}) {
    EXPECT_THAT(raw, Not(HasSubstr(secret)));
  }
  // The protector creates its key file in the configured key directory, and that file must be
  // owner-only too.
  auto key_file = fs::path(scratch_.File("keys")) / "data-protection.key";
  EXPECT_EQ(Mode(key_file.string()), kOwnerOnly);

  // The same Store and the same protector are used, so the sealed bytes must open and decode back
  // to every field.
  auto loaded = s.LoadCredentials();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->AuthHeader, kCreds.AuthHeader);
  EXPECT_EQ(loaded->SubscribeToken, kCreds.SubscribeToken);
  EXPECT_EQ(loaded->Email, kCreds.Email);
  EXPECT_EQ(loaded->SavedAt, kCreds.SavedAt);
}

TEST_F(StoreTest, CredentialsFromAnotherUserOrMachineAreDeleted) {
  struct Case {
    const char* name;
    std::function<void(platform::DataProtectorOptions&)> change;
  };
  // Each case changes exactly one protector input from the baseline, and any single change must
  // make the sealed file impossible to open.
  const Case cases[] = {
      {"other machine-id",
       [&](auto& o) {
         // A second machine-id file with different contents, so that the machine identity is the
         // only thing that differs.
         WriteRaw(scratch_.File("other-machine-id"), "00000000000000000000000000000000\n");
         o.machine_id_paths = {scratch_.File("other-machine-id")};
       }},
      {"other key file", [&](auto& o) { o.key_dir = scratch_.File("other-keys"); }},
      {"other user", [](auto& o) { o.uid = 1001; }},
      {"other entropy", [](auto& o) { o.entropy = "Velmora/v02/credentials"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round saves again with the baseline protector, because the previous round's load
    // deleted the file.
    ASSERT_FALSE(Make().SaveCredentials(kCreds));
    platform::DataProtectorOptions other = ProtectorOptions();
    c.change(other);
    // Replaced after the save so that the sink holds only what the failing load logs. The save
    // itself went to the old sink.
    sink_ = std::make_shared<CapturingSink>();

    // The load reports nothing stored and also deletes the file.
    EXPECT_FALSE(Make(other).LoadCredentials().has_value());
    EXPECT_FALSE(fs::exists(File("credentials.dat")));
    auto lines = sink_->With("凭据无法解密，已清除（需要重新登录）");
    // Exactly one warning is expected, carrying the store's component tag; the line is found by
    // its message text.
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0], HasSubstr("component=store"));
    EXPECT_THAT(lines[0], HasSubstr("level=WARN"));
  }
}

TEST_F(StoreTest, DamagedCredentialsAreDeleted) {
  auto protector = platform::NewDataProtector(ProtectorOptions());
  // Seals with the same options that Make uses, so these bytes pass the unprotect step and fail
  // only at a later stage.
  auto seal = [&](std::string plain) { return *protector->Protect(plain); };
  struct Case {
    const char* name;
    std::string content;
    const char* log;  // nullptr: deleted without a log line
  };
  // The zero-byte file takes the same path as unsealed garbage. The last two cases decode cleanly
  // but lack a token or a header; they are deleted without any log line, since an incomplete
  // record counts as nothing stored.
  const Case cases[] = {
      {"not sealed", "garbage that was never encrypted", "凭据无法解密，已清除（需要重新登录）"},
      {"zero bytes", "", "凭据无法解密，已清除（需要重新登录）"},
      {"sealed non-JSON", seal("{\"auth_header\":\"Bearer aX9-auth-secret\""), "凭据内容损坏，已清除"},
      {"sealed wrong type", seal(R"({"auth_header":"Bearer aX9-auth-secret","saved_at":"tok-7f3e9c1d"})"),
       "凭据内容损坏，已清除"},
      {"empty token", seal(R"({"auth_header":"Bearer aX9-auth-secret","subscribe_token":"","email":"a@b"})"),
       nullptr},
      {"empty auth header", seal(R"({"auth_header":"","subscribe_token":"tok-7f3e9c1d"})"), nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<CapturingSink>();
    // WriteRaw goes through the atomic writer with mode 0600, so only the content differs between
    // cases.
    WriteRaw(File("credentials.dat"), c.content);

    EXPECT_FALSE(Make().LoadCredentials().has_value());
    EXPECT_FALSE(fs::exists(File("credentials.dat")));
    if (c.log) {
      EXPECT_THAT(sink_->With(c.log), SizeIs(1));
    } else {
      EXPECT_THAT(sink_->Lines(), IsEmpty());
    }
    // Whatever went wrong, no log line quotes the credentials.
    for (const std::string& line : sink_->Lines()) {
      EXPECT_THAT(line, Not(HasSubstr("aX9-auth-secret")));
      EXPECT_THAT(line, Not(HasSubstr("tok-7f3e9c1d")));
    }
  }
}

// A rejected save must neither write nor delete the stored file, so the file's bytes are compared
// before and after.
TEST_F(StoreTest, IncompleteCredentialsAreRefusedAndTheOldFileKept) {
  Store s = Make();
  ASSERT_FALSE(s.SaveCredentials(kCreds));
  const std::string before = ReadAll(File("credentials.dat"));

  // The three cases are token only, header only, and neither; each lacks at least one of the two
  // required fields.
  for (Credentials bad : {Credentials{.SubscribeToken = "t"}, Credentials{.AuthHeader = "a"}, Credentials{}}) {
    Error err = s.SaveCredentials(bad);
    // Is matches the exported error value, and the message is compared exactly so that callers can
    // rely on its text.
    EXPECT_TRUE(Is(err, kErrIncompleteCredentials));
    EXPECT_EQ(err.Message(), "store: 凭据不完整，拒绝保存");
  }
  EXPECT_EQ(ReadAll(File("credentials.dat")), before);
  EXPECT_EQ(s.LoadCredentials()->AuthHeader, kCreds.AuthHeader);
}

TEST_F(StoreTest, SaveCredentialsReportsProtectionFailure) {
  // A plain file stands where the key directory's parent should be, so the protector cannot create
  // its key and sealing fails.
  WriteRaw(scratch_.File("not-a-dir"), "x");
  platform::DataProtectorOptions o = ProtectorOptions();
  o.key_dir = scratch_.File("not-a-dir") + "/keys";

  Error err = Make(o).SaveCredentials(kCreds);
  // The protector's error is wrapped after a fixed prefix, and nothing is written to the data
  // directory.
  EXPECT_THAT(err.Message(), HasSubstr("store: DPAPI 加密失败: "));
  EXPECT_FALSE(fs::exists(File("credentials.dat")));
}

TEST_F(StoreTest, UnreadableCredentialsAreKept) {
  // A directory in the file's place gives a read error other than "missing".
  fs::create_directories(File("credentials.dat"));
  // A read error other than "missing" is logged once and leaves the entry in place, unlike damaged
  // content, which is deleted.
  EXPECT_FALSE(Make().LoadCredentials().has_value());
  EXPECT_TRUE(fs::exists(File("credentials.dat")));
  EXPECT_THAT(sink_->With("读取凭据文件失败"), SizeIs(1));
}

// ---- subscription ----

TEST_F(StoreTest, SubscriptionKeepsOnlyTheOriginOfItsSource) {
  Store s = Make();
  // The YAML text ends in a comment containing non-ASCII bytes, and Config must come back byte for
  // byte.
  const std::string config = "proxies: []\n# \xE4\xB8\xAD\n";
  // The source URL carries a path and a token in its query. Only the scheme, host and port are
  // kept, so the token never reaches disk.
  ASSERT_FALSE(s.SaveSubscription(config, {.FetchedAt = 1700000100,
                                           .SourceURL = "https://sub.example.com:8443/api/v1/client/"
                                                        "subscribe?token=tok-7f3e9c1d",
                                           .UpdateIntervalHours = 12}));

  const std::string meta = ReadAll(File("subscription.json"));
  // The metadata goes to a separate JSON file with keys in this order and no whitespace, while the
  // config goes to subscription.yaml unchanged.
  EXPECT_EQ(meta, R"({"fetched_at":1700000100,"source_url":"https://sub.example.com:8443","update_interval_hours":12})");
  EXPECT_EQ(Mode(File("subscription.yaml")), kOwnerOnly);
  EXPECT_EQ(Mode(File("subscription.json")), kOwnerOnly);

  auto loaded = s.LoadSubscription();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->Config, config);
  EXPECT_EQ(loaded->Meta.FetchedAt, 1700000100);
  EXPECT_EQ(loaded->Meta.SourceURL, "https://sub.example.com:8443");
  EXPECT_EQ(loaded->Meta.UpdateIntervalHours, 12);
}

TEST_F(StoreTest, EmptySubscriptionIsRefusedAndNotFound) {
  Store s = Make();
  // An empty config is refused before either file is written.
  Error err = s.SaveSubscription("", {.FetchedAt = 1});
  EXPECT_TRUE(Is(err, kErrEmptySubscription));
  EXPECT_EQ(err.Message(), "store: 订阅内容为空，拒绝缓存");
  EXPECT_FALSE(fs::exists(File("subscription.yaml")));
  EXPECT_FALSE(fs::exists(File("subscription.json")));

  // An empty config file written from outside also reads as nothing stored, which matches the save
  // rule.
  WriteRaw(File("subscription.yaml"), "");
  EXPECT_FALSE(s.LoadSubscription().has_value());
}

TEST_F(StoreTest, SubscriptionMetadataProblemsLeaveTheConfigUsable) {
  struct Case {
    const char* name;
    std::optional<std::string> meta;  // nullopt: no file
    SubscriptionMeta want;
    bool logged;
  };
  // Metadata problems never hide the config. Missing metadata gives the zero meta with no log
  // line. Unparsable metadata gives the zero meta with one log line. A wrong type keeps the fields
  // decoded before it: here fetched_at is read, source_url fails on a number, and
  // update_interval_hours stays zero although the file holds 3.
  const Case cases[] = {
      {"missing", std::nullopt, {}, false},
      {"not JSON", "{fetched_at", {}, true},
      {"partly decoded", R"({"fetched_at":1700000000,"source_url":5,"update_interval_hours":3})",
       {.FetchedAt = 1700000000}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sink_ = std::make_shared<CapturingSink>();
    WriteRaw(File("subscription.yaml"), "mixed-port: 7890\n");
    // Removed first so that a file from the previous case cannot leak into the missing-metadata
    // case.
    fs::remove(File("subscription.json"));
    if (c.meta) WriteRaw(File("subscription.json"), *c.meta);

    auto loaded = Make().LoadSubscription();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->Config, "mixed-port: 7890\n");
    EXPECT_EQ(loaded->Meta.FetchedAt, c.want.FetchedAt);
    EXPECT_EQ(loaded->Meta.SourceURL, c.want.SourceURL);
    EXPECT_EQ(loaded->Meta.UpdateIntervalHours, c.want.UpdateIntervalHours);
    EXPECT_THAT(sink_->With("订阅元数据损坏，配置仍可用"), SizeIs(c.logged ? 1 : 0));
  }
}

TEST_F(StoreTest, ClearSubscriptionRemovesBothFiles) {
  Store s = Make();
  // Empty metadata is accepted; only an empty config is refused.
  ASSERT_FALSE(s.SaveSubscription("a: 1\n", {}));
  s.ClearSubscription();
  EXPECT_FALSE(fs::exists(File("subscription.yaml")));
  EXPECT_FALSE(fs::exists(File("subscription.json")));
  EXPECT_FALSE(s.LoadSubscription().has_value());
}

// ---- settings ----

TEST_F(StoreTest, SettingsLeaveOutEmptyValues) {
  Store s = Make();
  // False booleans and empty strings are left out of the file, so RemoteDNS appears only when it
  // is true and unset strings never appear.
  s.SaveSettings({.Mode = "tun", .RemoteDNS = true});
  EXPECT_EQ(ReadAll(File("settings.json")), R"({"mode":"tun","remote_dns":true})");
  EXPECT_EQ(Mode(File("settings.json")), kOwnerOnly);

  s.SaveSettings({.Mode = "proxy", .Node = "香港 01", .RemoteDNS = false, .Routing = "global"});
  // RemoteDNS is false this time and drops out, and the non-ASCII node name is written as raw
  // UTF-8 rather than escaped.
  EXPECT_EQ(ReadAll(File("settings.json")), R"({"mode":"proxy","node":"香港 01","routing":"global"})");
  Settings got = s.LoadSettings();
  EXPECT_EQ(got.Mode, "proxy");
  EXPECT_EQ(got.Node, "香港 01");
  EXPECT_FALSE(got.RemoteDNS);
  EXPECT_EQ(got.Routing, "global");
}

TEST_F(StoreTest, SettingsWithByteOrderMarkAreRead) {
  // A leading byte order mark is skipped, and the file still parses with no log line.
  WriteRaw(File("settings.json"), "\xEF\xBB\xBF{\"mode\":\"tun\",\"routing\":\"rule\"}");
  Settings got = Make().LoadSettings();
  EXPECT_EQ(got.Mode, "tun");
  EXPECT_EQ(got.Routing, "rule");
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(StoreTest, DamagedSettingsReadAsEmptyAndStayUntilTheNextSave) {
  // Three kinds of damage: truncated JSON, a wrong field type and an array instead of an object.
  // Each reads as zero Settings; unlike subscription metadata, the mode decoded before the bad
  // field is not kept.
  for (std::string damaged : {"{\"mode\":\"tun\",", R"({"mode":"tun","remote_dns":"yes"})", "[1,2]"}) {
    SCOPED_TRACE(damaged);
    sink_ = std::make_shared<CapturingSink>();
    WriteRaw(File("settings.json"), damaged);
    Store s = Make();

    Settings got = s.LoadSettings();
    EXPECT_EQ(got.Mode, "");
    EXPECT_FALSE(got.RemoteDNS);
    auto lines = sink_->With("内容损坏，忽略");
    ASSERT_THAT(lines, SizeIs(1));
    // The log line names the file, so the damaged one can be found.
    EXPECT_THAT(lines[0], HasSubstr("file=settings.json"));
    // Reading never rewrites or deletes a damaged settings file; it stays until the next save
    // replaces it.
    EXPECT_EQ(ReadAll(File("settings.json")), damaged);

    s.SaveSettings({.Routing = "rule"});
    EXPECT_EQ(s.LoadSettings().Routing, "rule");
  }
}

// ---- pending order, node list ----

TEST_F(StoreTest, PendingOrderRoundTripInFieldOrder) {
  Store s = Make();
  // TradeNo is stored as a JSON string even though it looks numeric. MethodID zero is still
  // written, unlike zero values in settings.
  s.SavePendingOrder({.TradeNo = "2024011512000001",
                      .PlanName = "标准版",
                      .Cycle = "month_price",
                      .PriceCents = 1500,
                      .MethodID = 0,
                      .CreatedAt = 1700000200});
  // Keys come out in struct field order, not sorted.
  EXPECT_EQ(ReadAll(File("pending_order.json")),
            R"({"trade_no":"2024011512000001","plan_name":"标准版","cycle":"month_price",)"
            R"("price_cents":1500,"method_id":0,"created_at":1700000200})");
  auto got = s.LoadPendingOrder();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->PlanName, "标准版");
  EXPECT_EQ(got->PriceCents, 1500);

  s.ClearPendingOrder();
  EXPECT_FALSE(s.LoadPendingOrder().has_value());
}

TEST_F(StoreTest, IncompleteCachedRecordsAreNotFound) {
  struct Case {
    const char* file;
    const char* content;
  };
  // Each case breaks one condition a cached record needs: a non-empty string trade number, a
  // non-empty group, a present and non-empty node array, and correctly typed node fields. Both
  // loaders run each time, so a file meant for one record must not be picked up by the other.
  const Case cases[] = {
      {"pending_order.json", R"({"trade_no":"","plan_name":"标准版"})"},
      {"pending_order.json", R"({"trade_no":7})"},
      {"nodes.json", R"({"group":"","nodes":[{"name":"a","type":"Shadowsocks"}]})"},
      {"nodes.json", R"({"group":"节点选择","nodes":[]})"},
      {"nodes.json", R"({"group":"节点选择"})"},
      {"nodes.json", R"({"group":"节点选择","nodes":[{"name":1}]})"},
  };
  Store s = Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // Both files are cleared so that each case has exactly one file present.
    fs::remove(File("pending_order.json"));
    fs::remove(File("nodes.json"));
    WriteRaw(File(c.file), c.content);
    EXPECT_FALSE(s.LoadPendingOrder().has_value());
    EXPECT_FALSE(s.LoadNodeList().has_value());
  }
}

TEST_F(StoreTest, NodeListRoundTrip) {
  Store s = Make();
  // Nodes are given as name and type pairs. After the round trip, AutoName must report the URLTest
  // entry's name.
  s.SaveNodeList({.Group = "节点选择", .Nodes = {{"自动选择", "URLTest"}, {"香港 01", "Shadowsocks"}}});
  EXPECT_EQ(ReadAll(File("nodes.json")),
            R"({"group":"节点选择","nodes":[{"name":"自动选择","type":"URLTest"},)"
            R"({"name":"香港 01","type":"Shadowsocks"}]})");
  auto got = s.LoadNodeList();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Group, "节点选择");
  ASSERT_THAT(got->Nodes, SizeIs(2));
  EXPECT_EQ(got->Nodes[1].Name, "香港 01");
  EXPECT_EQ(got->AutoName(), "自动选择");

  s.ClearNodeList();
  EXPECT_FALSE(s.LoadNodeList().has_value());
}

// ---- traffic history ----

std::vector<int64_t> Ats(const std::vector<TrafficRecord>& list) {
  std::vector<int64_t> out;
  for (const TrafficRecord& r : list) out.push_back(r.At);
  return out;
}

TEST_F(StoreTest, TrafficHistoryKeepsTheNewestFifty) {
  Store s = Make();
  // 51 appends with At running from 1 to 51, Up at ten times At and Down at twenty times At, so
  // each record's Used is thirty times At.
  for (int64_t i = 1; i <= 51; ++i) s.AppendTrafficRecord({.At = i, .Up = i * 10, .Down = i * 20, .Billed = i});

  auto list = s.TrafficHistory();
  ASSERT_THAT(list, SizeIs(50));
  // The list is newest first: record 51 leads with Used 51*30 = 1530. Record 1, the oldest, was
  // dropped, which leaves record 2 at the end.
  EXPECT_EQ(list.front().At, 51);
  EXPECT_EQ(list.front().Used(), 51 * 30);
  EXPECT_EQ(list.back().At, 2);
  EXPECT_EQ(Mode(File("traffic_history.json")), kOwnerOnly);
}

TEST_F(StoreTest, OversizedTrafficHistoryIsCutByTheNextAppend) {
  json::Json sixty = json::Json::array();
  // Sixty records, already newest first and more than the store keeps, written straight to the
  // file.
  for (int64_t at = 60; at >= 1; --at) sixty.push_back({{"at", at}, {"up", 1}, {"down", 2}, {"billed", 3}});
  WriteRaw(File("traffic_history.json"), json::Dump(sixty));
  Store s = Make();
  // Reading caps the result at fifty without rewriting the file.
  EXPECT_THAT(s.TrafficHistory(), SizeIs(50));

  // The new record is put first and the list is cut to fifty, so only 49 old records survive.
  s.AppendTrafficRecord({.At = 100});
  auto ats = Ats(s.TrafficHistory());
  ASSERT_THAT(ats, SizeIs(50));
  EXPECT_EQ(ats[0], 100);
  EXPECT_EQ(ats[1], 60);
  EXPECT_EQ(ats[49], 12);  // 49 old ones: 60 down to 12
}

TEST_F(StoreTest, DamagedTrafficHistoryStartsAfresh) {
  // The second element has a string timestamp, so the whole array is discarded, including the
  // valid first record.
  WriteRaw(File("traffic_history.json"), R"([{"at":1,"up":1,"down":1,"billed":1},{"at":"x"}])");
  Store s = Make();
  EXPECT_THAT(s.TrafficHistory(), IsEmpty());
  // Appending to a damaged history starts a new one-element list rather than failing.
  s.AppendTrafficRecord({.At = 5, .Up = 1, .Down = 2, .Billed = 3});
  EXPECT_EQ(ReadAll(File("traffic_history.json")), R"([{"at":5,"up":1,"down":2,"billed":3}])");
  s.ClearTrafficHistory();
  EXPECT_THAT(s.TrafficHistory(), IsEmpty());
}

// ---- failures of the disk ----

TEST_F(StoreTest, ClearingMissingFilesLogsNothing) {
  Store s = Make();
  // Clearing records that are absent, and the failures of an address never recorded, must log
  // nothing.
  s.ClearCredentials();
  s.ClearSubscription();
  s.ClearPendingOrder();
  s.ClearTrafficHistory();
  s.ClearNodeList();
  s.ClearLoginFailures("user@example.com");
  EXPECT_THAT(sink_->Lines(), IsEmpty());
}

TEST_F(StoreTest, WriteFailuresAreLoggedNotThrown) {
  // The data directory's place is taken by a plain file, so nothing can be written.
  data_ = scratch_.File("blocked");
  WriteRaw(data_, "x");
  Store s = Make();

  // None of these calls returns an error, so a log line is the only sign that their write failed.
  s.SaveSettings({.Mode = "tun"});
  s.SavePendingOrder({.TradeNo = "1"});
  s.AppendTrafficRecord({.At = 1});
  s.SaveNodeList({.Group = "g", .Nodes = {{"a", "b"}}});
  s.RecordLoginFailure("user@example.com", false);
  std::vector<std::string> messages;
  for (const std::string& line : sink_->Lines()) {
    auto at = line.find("msg=");
    // Takes the msg= value up to the next space. The expected messages contain no spaces, so the
    // whole message is taken.
    std::string msg = line.substr(at + 4, line.find(' ', at) - at - 4);
    // Lines with that one message are skipped, which leaves one save-failure line per call,
    // compared in call order.
    if (msg != "读取失败") messages.push_back(msg);
  }
  EXPECT_THAT(messages, ElementsAre("保存偏好设置失败", "保存待支付订单失败", "保存流量记录失败",
                                    "缓存节点列表失败", "保存登录风控状态失败"));

  // The two calls that return an Error report the failure to the caller instead of only logging
  // it.
  EXPECT_THAT(s.SaveSubscription("a: 1\n", {}).Message(), HasSubstr("store: 缓存订阅失败: "));
  // A non-empty Error is truthy, so this checks only that the credentials save failed.
  EXPECT_TRUE(s.SaveCredentials(kCreds));
}

}  // namespace
}  // namespace velmora::store
