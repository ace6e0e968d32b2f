/*
 * Drives the panel calls of Client against a fake HTTP server and checks both directions: the form
 * fields, query and headers each call sends, and how each envelope, status and odd JSON shape
 * becomes a result or an APIError. Each test registers canned replies with On (the same reply
 * until replaced), OnSequence (one per request, in order) or OnRequest (chosen from the recorded
 * request), then calls the client and reads back what the server recorded. The fixture's Only and
 * Failure helpers keep the assertions running when a call sent nothing or failed with a non-panel
 * error.
 */
#include <gtest/gtest.h>

#include "panel/client.h"
#include "support/fake_http_server.h"

namespace velmora::panel {
namespace {

using testing::FakeHttpServer;
using testing::Reply;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Wraps a JSON value as the data of a successful 200 envelope; data_json is pasted in unparsed, so
// it may be any JSON literal, such as true or a quoted string.
Reply Data(const std::string& data_json) { return Reply::Json(200, R"({"status":"success","data":)" + data_json + "}"); }

class PanelCallsTest : public ::testing::Test {
 protected:
  // The one request the last call made to path.
  testing::RecordedRequest Only(std::string_view path) const {
    auto recs = server_.RequestsTo(path);
    EXPECT_EQ(recs.size(), 1u) << path;
    // When no request arrived, the EXPECT above has already failed; a default record is returned
    // so the caller's checks fail instead of reading from an empty vector.
    return recs.empty() ? testing::RecordedRequest{} : recs.back();
  }
  static const APIError& Failure(const Error& err) {
    // A sentinel with HTTPCode -1, which no check expects, so an error without an APIError payload
    // fails the assertion rather than dereferencing null.
    static const APIError none{"<not a panel error>", -1, ""};
    const APIError* e = AsError(err);
    return e ? *e : none;
  }

  // Declared before client_ because members are built in declaration order and client_ reads the
  // server's base URL.
  FakeHttpServer server_;
  Client client_{server_.BaseURL()};
  Context ctx_ = Background();
};

TEST_F(PanelCallsTest, LoginAndRegister) {
  server_.On("POST", "/api/v1/passport/auth/login", Data(R"({"token":"sub","auth_data":"Bearer abc","is_admin":0})"));
  auto creds = client_.Login(ctx_, "a@b.c", "p w");
  ASSERT_TRUE(creds);
  EXPECT_EQ(creds->AuthHeader, "Bearer abc");
  EXPECT_EQ(creds->SubscribeToken, "sub");
  auto login = Only("/api/v1/passport/auth/login");
  // Form keys go out in ascending byte order, and the space in the password survives form
  // encoding.
  EXPECT_EQ(login.FormFields(), (Pairs{{"email", "a@b.c"}, {"password", "p w"}}));
  // No Authorization header is sent for sign-in, since the auth string is empty.
  EXPECT_FALSE(login.Header("Authorization"));

  // One reply per Register call, in order: the first lacks auth_data, the second lacks the token,
  // the third is complete.
  server_.OnSequence("POST", "/api/v1/passport/auth/register",
                     {Data(R"({"token":"sub","auth_data":""})"), Data(R"({"token":"","auth_data":"x"})"),
                      Data(R"({"token":"t","auth_data":"x"})")});
  auto no_auth = client_.Register(ctx_, "a@b.c", "pw", "", "");
  ASSERT_FALSE(no_auth);
  EXPECT_EQ(Failure(no_auth.error()).Message, "登录响应缺少 auth_data");
  // HTTPCode 0 marks a failure found in the payload rather than one signalled by the HTTP status,
  // which was 200.
  EXPECT_EQ(Failure(no_auth.error()).HTTPCode, 0);
  auto no_token = client_.Register(ctx_, "a@b.c", "pw", "123456", "INV");
  ASSERT_FALSE(no_token);
  EXPECT_EQ(Failure(no_token.error()).Message, "登录响应缺少订阅 token");
  ASSERT_TRUE(client_.Register(ctx_, "a@b.c", "pw", "", "INV"));

  auto regs = server_.RequestsTo("/api/v1/passport/auth/register");
  ASSERT_EQ(regs.size(), 3u);
  // Empty email_code and invite_code are left out of the form rather than sent empty; present ones
  // sort between email and password.
  EXPECT_EQ(regs[0].FormFields(), (Pairs{{"email", "a@b.c"}, {"password", "pw"}}));
  EXPECT_EQ(regs[1].FormFields(),
            (Pairs{{"email", "a@b.c"}, {"email_code", "123456"}, {"invite_code", "INV"}, {"password", "pw"}}));
  EXPECT_EQ(regs[2].FormFields(), (Pairs{{"email", "a@b.c"}, {"invite_code", "INV"}, {"password", "pw"}}));
}

TEST_F(PanelCallsTest, CallsWithoutAResult) {
  server_.On("POST", "/api/v1/passport/comm/sendEmailVerify", Data("true"));
  // A 200 reply whose data is null: the envelope's message becomes the error, because a successful
  // status without data counts as a failure.
  server_.On("POST", "/api/v1/passport/auth/forget", Reply::Json(200, R"({"message":"验证码有误","data":null})"));
  // EXPECT_FALSE on an Error means the call succeeded.
  EXPECT_FALSE(client_.SendEmailVerify(ctx_, "a@b.c"));
  Error forget = client_.ForgetPassword(ctx_, "a@b.c", "1", "new");
  EXPECT_EQ(Failure(forget).Message, "验证码有误");
  EXPECT_EQ(Only("/api/v1/passport/auth/forget").FormFields(),
            (Pairs{{"email", "a@b.c"}, {"email_code", "1"}, {"password", "new"}}));
}

TEST_F(PanelCallsTest, AccountAndSubscription) {
  // Three /user/info replies, one per Account call: string and object flags, a null plan, then a
  // fractional balance.
  server_.OnSequence("GET", "/api/v1/user/info",
                     {Data(R"({"email":"a@b.c","uuid":"u","banned":"1","balance":250,"plan_id":0,"avatar_url":"x",
                               "transfer_enable":1,"expired_at":null})"),
                      Data(R"({"email":"a@b.c","plan_id":null,"banned":{}})"),
                      Data(R"({"email":"a@b.c","balance":2.5})")});
  auto first = client_.Account(ctx_, "tok");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->HasPlan) << "plan 0 is still a plan";
  // banned arrives as the string "1" and still reads as true.
  EXPECT_TRUE(first->Banned);
  EXPECT_EQ(first->BalanceCents, 250);
  // The auth string goes out unchanged as the Authorization header; Only passes here because
  // exactly one info request has been made so far.
  EXPECT_EQ(Only("/api/v1/user/info").Header("Authorization"), "tok");
  auto second = client_.Account(ctx_, "tok");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->HasPlan);
  // A null plan_id gives no plan, and an object in banned reads as false.
  EXPECT_FALSE(second->Banned);
  auto fraction = client_.Account(ctx_, "tok");
  ASSERT_FALSE(fraction) << "an integer field holding a fraction";
  // The message names the HTTP status and only the URL's path, not the fake server's host.
  EXPECT_EQ(Failure(fraction.error()).Message, "面板响应无法解析（HTTP 200，/api/v1/user/info）");

  struct Case {
    std::string data;
    int64_t plan_id;
    std::string plan_name;
  } cases[] = {
      {R"({"plan_id":0,"plan":{"id":7,"name":"Pro"}})", 7, "Pro"},
      {R"({"plan_id":3,"plan":{"id":7}})", 3, ""},
      {R"({"plan_id":null,"plan":null})", 0, ""},
  };
  // A nonzero plan_id wins over plan.id (3, not 7); plan.id fills in only when plan_id is 0, and
  // the name comes only from the nested plan.
  for (const Case& c : cases) {
    // On replaces the earlier reply, so each pass sees its own case.
    server_.On("GET", "/api/v1/user/getSubscribe", Data(c.data));
    auto sub = client_.Subscription(ctx_, "tok");
    ASSERT_TRUE(sub) << c.data;
    EXPECT_EQ(sub->PlanID, c.plan_id) << c.data;
    EXPECT_EQ(sub->PlanName, c.plan_name) << c.data;
  }
  server_.On("GET", "/api/v1/user/getSubscribe",
             Data(R"({"subscribe_url":" https://s/x ","u":1,"d":2,"transfer_enable":3,"expired_at":9,
                      "device_limit":null,"next_reset_at":null,"token":"t"})"));
  auto sub = client_.Subscription(ctx_, "tok");
  ASSERT_TRUE(sub);
  EXPECT_TRUE(sub->HasSubscription());
  EXPECT_EQ(sub->ExpiredAt, 9);
  // A null device_limit leaves the optional empty rather than zero.
  EXPECT_FALSE(sub->DeviceLimit);
  // u, d and transfer_enable are 1, 2 and 3, so a sum of 6 checks that each lands in a byte
  // counter without fixing which one.
  EXPECT_EQ(sub->UploadBytes + sub->DownloadBytes + sub->TotalBytes, 6);
}

TEST_F(PanelCallsTest, PlansAreFilteredConvertedAndSorted) {
  server_.On("GET", "/api/v1/user/plan/fetch",
             Data(R"([
      {"id":1,"name":"A","sort":3,"month_price":1000,"year_price":9999.5,"quarter_price":0,"sell":null,
       "transfer_enable":100,"tags":["x"],"device_limit":3},
      {"id":2,"name":"B","sell":"0","reset_price":-5,"onetime_price":null},
      {"id":3,"name":"C","sort":1,"show":"1"},
      {"id":4,"name":"D"},
      {"id":5,"name":"Hidden","sort":0,"show":false},
      {"name":"No id","sort":0}
    ])"));
  auto plans = client_.Plans(ctx_, "tok");
  ASSERT_TRUE(plans);
  std::vector<std::string> names;
  for (const Plan& p : *plans) names.push_back(p.Name);
  // Plan 5 (show false) and the entry without an id are dropped; C (sort 1) precedes A (sort 3),
  // and B and D, which have no sort, follow in that order.
  EXPECT_EQ(names, (std::vector<std::string>{"C", "A", "B", "D"}));

  const Plan& a = (*plans)[1];
  // quarter_price 0 is not offered, and the cycles keep the month-before-year order.
  EXPECT_EQ(a.Cycles, (std::vector<BillingCycle>{"month_price", "year_price"}));
  // 9999.5 rounds to 10000 instead of failing the way a fractional integer field does in Account.
  EXPECT_EQ(a.Prices, (std::map<BillingCycle, int64_t>{{"month_price", 1000}, {"year_price", 10000}}));
  EXPECT_TRUE(a.Sell) << "sell null means sellable";
  // transfer_enable counts GiB: 100 becomes 100 << 30 bytes.
  EXPECT_EQ(a.TrafficBytes, 100LL << 30);
  EXPECT_EQ(a.DeviceLimit, 3);
  const Plan& b = (*plans)[2];
  EXPECT_FALSE(b.Sell) << R"(sell "0")";
  // A negative reset_price and a null onetime_price offer no cycle.
  EXPECT_TRUE(b.Cycles.empty());
  EXPECT_TRUE(b.Prices.empty());
}

TEST_F(PanelCallsTest, SinglePlan) {
  // The reply depends on the query, so each Plan call is checked by its plan id.
  server_.OnRequest("GET", "/api/v1/user/plan/fetch", [](const testing::RecordedRequest& req) {
    if (req.query == "id=5") return Data(R"({"id":5,"name":"Hidden","show":false,"month_price":1})");
    return Data(R"({"name":"no id"})");
  });
  auto hidden = client_.Plan(ctx_, "tok", 5);
  ASSERT_TRUE(hidden) << "a single plan is returned even when hidden";
  EXPECT_EQ(hidden->Name, "Hidden");
  auto broken = client_.Plan(ctx_, "tok", 6);
  ASSERT_FALSE(broken);
  // Plan 6 gets a record without an id; the failure carries HTTPCode 0 and the query as its
  // detail.
  EXPECT_EQ(Failure(broken.error()).Message, "套餐信息不完整");
  EXPECT_EQ(Failure(broken.error()).HTTPCode, 0);
  EXPECT_EQ(Failure(broken.error()).Detail, "id=6");
}

TEST_F(PanelCallsTest, PaymentMethodsAndOrders) {
  server_.On("GET", "/api/v1/user/order/getPaymentMethod",
             Data(R"([{"id":1,"name":"支付宝","payment":"alipay","handling_fee_fixed":100,"handling_fee_percent":0.6},
                      {"name":"no id"}])"));
  auto methods = client_.PaymentMethods(ctx_, "tok");
  ASSERT_TRUE(methods);
  // The method without an id is dropped.
  ASSERT_EQ(methods->size(), 1u);
  EXPECT_EQ((*methods)[0].Provider, "alipay");

  server_.On("GET", "/api/v1/user/order/fetch", Data(R"([
      {"trade_no":"T1","period":"week_price","status":4,"total_amount":100,"balance_amount":20,"created_at":5,
       "paid_at":null,"plan":{"id":1,"name":"Pro"}},
      {"trade_no":"","period":"month_price"},
      {"trade_no":"T2","period":"month_price","status":3,"paid_at":9,"plan":null},
      {"trade_no":"T3","period":"year_price","status":null,"plan":{"id":2,"name":""}}
    ])"));
  auto orders = client_.Orders(ctx_, "tok");
  ASSERT_TRUE(orders);
  // The order with an empty trade_no is dropped, leaving three.
  ASSERT_EQ(orders->size(), 3u);
  // week_price is not a known cycle, so Cycle stays empty; status 4 maps to Unknown.
  EXPECT_EQ((*orders)[0].Cycle, "");
  EXPECT_EQ((*orders)[0].Status, OrderStatus::Unknown);
  EXPECT_EQ((*orders)[0].PlanName, "Pro");
  EXPECT_EQ((*orders)[0].BalanceCents, 20);
  EXPECT_FALSE((*orders)[0].PaidAt);
  EXPECT_EQ((*orders)[1].TradeNo, "T2");
  // A null plan falls back to the default plan name, as does a plan with an empty name below.
  EXPECT_EQ((*orders)[1].PlanName, "未知套餐");
  EXPECT_EQ((*orders)[1].Status, OrderStatus::Completed);
  EXPECT_EQ((*orders)[1].PaidAt, 9);
  EXPECT_EQ((*orders)[2].PlanName, "未知套餐");
  EXPECT_EQ((*orders)[2].Status, OrderStatus::Unknown);
}

TEST_F(PanelCallsTest, CreateOrder) {
  server_.On("POST", "/api/v1/user/order/save", Data(R"("T2024")"));
  auto trade = client_.CreateOrder(ctx_, "tok", 12, "year_price", "");
  ASSERT_TRUE(trade);
  EXPECT_EQ(*trade, "T2024");
  // The empty coupon is left out, and plan_id goes out as decimal text.
  EXPECT_EQ(Only("/api/v1/user/order/save").FormFields(), (Pairs{{"period", "year_price"}, {"plan_id", "12"}}));
  // Clearing the record lets Only see exactly the second save request.
  server_.ClearRequests();
  ASSERT_TRUE(client_.CreateOrder(ctx_, "tok", 12, "year_price", "SAVE 10"));
  // With a coupon, the raw body shows the key order and the space encoded as '+'.
  EXPECT_EQ(Only("/api/v1/user/order/save").body, "coupon_code=SAVE+10&period=year_price&plan_id=12");
}

TEST_F(PanelCallsTest, Checkout) {
  struct Case {
    std::string name;
    Reply reply;
    bool ok;
    std::string want;  // URL when ok, message otherwise
  } cases[] = {
      {"payment page", Data(R"("https://pay.example/x?y=1")"), true, "https://pay.example/x?y=1"},
      {"settled", Data("true"), true, ""},
      {"refused", Data("false"), false, "发起支付失败"},
      {"empty text", Data(R"("")"), false, "发起支付失败"},
      {"server message on 400", Reply::Json(400, R"({"message":"订单已过期","data":null})"), false, "订单已过期"},
      {"error text", Reply::Json(500, R"({"error":"网关错误"})"), false, "网关错误"},
      {"not json", Reply::Html(502, "<html>" + std::string(400, 'z')), false, "支付响应无法解析"},
  };
  // Every failure, even on status 400 or 500, carries HTTPCode 0 and a detail starting with body=,
  // unlike CancelOrder; the panel's message or error text is used when present.
  for (const Case& c : cases) {
    server_.On("POST", "/api/v1/user/order/checkout", c.reply);
    auto r = client_.Checkout(ctx_, "tok", "T1", 3);
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*r, c.want) << c.name;
      continue;
    }
    EXPECT_EQ(Failure(r.error()).Message, c.want) << c.name;
    EXPECT_EQ(Failure(r.error()).HTTPCode, 0) << c.name;
    EXPECT_TRUE(Failure(r.error()).Detail.starts_with("body=")) << c.name;
  }
  // After the loop, the last request is the not-json case's checkout; method sorts before
  // trade_no.
  EXPECT_EQ(server_.Requests().back().FormFields(), (Pairs{{"method", "3"}, {"trade_no", "T1"}}));
  // The HTML reply is still registered; its 406-byte body is cut to 300 bytes, "<html>" plus 294
  // z's, then an ellipsis.
  auto r = client_.Checkout(ctx_, "tok", "T1", 3);
  EXPECT_EQ(Failure(r.error()).Detail, "body=<html>" + std::string(294, 'z') + "…");
}

TEST_F(PanelCallsTest, CancelOrder) {
  struct Case {
    std::string name;
    Reply reply;
    std::string message;  // empty: success
    int code;
  } cases[] = {
      {"accepted", Reply::Json(200, "not even json"), "", 0},
      {"refused without message", Reply::Json(400, R"({"status":"fail"})"), "订单无法取消，可能已支付或已失效", 400},
      {"refused with message", Reply::Json(422, R"({"message":"订单已支付"})"), "订单已支付", 422},
      {"error key is not used", Reply::Json(500, R"({"error":"boom"})"), "订单无法取消，可能已支付或已失效", 500},
      {"html", Reply::Html(503, "<html/>"), "订单无法取消，可能已支付或已失效", 503},
  };
  // Only the status decides success, so a 200 with a non-JSON body succeeds. Failures keep the
  // HTTP status as HTTPCode, use the message key but never the error key, and otherwise fall back
  // to a fixed text.
  for (const Case& c : cases) {
    server_.On("POST", "/api/v1/user/order/cancel", c.reply);
    Error err = client_.CancelOrder(ctx_, "tok", "T 1");
    if (c.message.empty()) {
      EXPECT_FALSE(err) << c.name;
      continue;
    }
    EXPECT_EQ(Failure(err).Message, c.message) << c.name;
    EXPECT_EQ(Failure(err).HTTPCode, c.code) << c.name;
    // The detail names the full URL before the body excerpt.
    EXPECT_TRUE(Failure(err).Detail.starts_with("url=" + server_.URL("/api/v1/user/order/cancel") + " body="))
        << c.name;
  }
  // The space in the trade number is form-encoded as '+'.
  EXPECT_EQ(server_.Requests().back().body, "trade_no=T+1");
}

TEST_F(PanelCallsTest, OrderStatus) {
  struct Case {
    std::string data;
    OrderStatus want;
  } cases[] = {{"0", OrderStatus::Pending}, {"1", OrderStatus::Opening}, {"3", OrderStatus::Completed},
               {"5", OrderStatus::Unknown}, {"-2", OrderStatus::Unknown}};
  // Codes 0, 1 and 3 have their own values; anything else, negatives included, is Unknown.
  for (const Case& c : cases) {
    server_.On("GET", "/api/v1/user/order/check", Data(c.data));
    auto st = client_.OrderStatus(ctx_, "tok", "T 1&2");
    ASSERT_TRUE(st) << c.data;
    EXPECT_EQ(*st, c.want) << c.data;
  }
  // The trade number travels in the query, with '&' percent-encoded so it cannot start a new
  // parameter.
  EXPECT_EQ(server_.Requests().back().query, "trade_no=T+1%262");
  server_.On("GET", "/api/v1/user/order/check", Reply::Json(401, R"({"message":"未登录"})"));
  auto st = client_.OrderStatus(ctx_, "tok", "T");
  ASSERT_FALSE(st);
  // A non-2xx reply surfaces its status as HTTPCode.
  EXPECT_EQ(Failure(st.error()).HTTPCode, 401);
}

TEST_F(PanelCallsTest, GiftCards) {
  // can_redeem "1" reads as true, and null reads as false.
  server_.OnSequence("POST", "/api/v1/user/gift-card/check",
                     {Data(R"({"can_redeem":"1","reason":""})"), Data(R"({"can_redeem":null,"reason":"已使用"})")});
  auto yes = client_.GiftCardCheck(ctx_, "tok", "CARD");
  ASSERT_TRUE(yes);
  EXPECT_TRUE(yes->CanRedeem);
  auto no = client_.GiftCardCheck(ctx_, "tok", "CARD");
  ASSERT_TRUE(no);
  EXPECT_FALSE(no->CanRedeem);
  EXPECT_EQ(no->Reason, "已使用");
  EXPECT_EQ(server_.Requests().back().FormFields(), (Pairs{{"code", "CARD"}}));

  server_.OnSequence("POST", "/api/v1/user/gift-card/redeem",
                     {Data(R"({"message":"已到账 10 元","template_name":"t"})"), Data(R"({"message":""})")});
  EXPECT_EQ(client_.GiftCardRedeem(ctx_, "tok", "CARD").value_or(""), "已到账 10 元");
  // The second reply's empty message gives the default text.
  EXPECT_EQ(client_.GiftCardRedeem(ctx_, "tok", "CARD").value_or(""), "兑换成功");
}

TEST_F(PanelCallsTest, AppVersionNeverFails) {
  struct Case {
    std::string name;
    Reply reply;
    std::optional<std::string> version;
  } cases[] = {
      {"published", Data(R"({"windows_version":" 1.2.3 ","windows_download_url":" https://d/x.exe\n",
                             "macos_version":"9"})"),
       "1.2.3"},
      {"no url", Data(R"({"windows_version":"1.2.3","windows_download_url":"  "})"), std::nullopt},
      {"server error", Reply::Json(500, "{}"), std::nullopt},
  };
  // The version is trimmed; a blank download URL or a server error yields nothing instead of an
  // error.
  for (const Case& c : cases) {
    server_.On("GET", "/api/v1/client/app/getVersion", c.reply);
    auto v = client_.AppVersion(ctx_, "t/k n");
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.name;
    if (v) {
      EXPECT_EQ(v->Version, *c.version);
      // The URL is trimmed of spaces and the trailing newline; only the published case reaches
      // this check.
      EXPECT_EQ(v->DownloadURL, "https://d/x.exe");
    }
  }
  auto rec = server_.Requests().back();
  // The token is query-encoded ('/' as %2F, space as '+') and sent in the query, not in an
  // Authorization header.
  EXPECT_EQ(rec.query, "token=t%2Fk+n");
  EXPECT_FALSE(rec.Header("Authorization"));
}

}  // namespace
}  // namespace velmora::panel
