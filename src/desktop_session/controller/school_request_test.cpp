/*
 * Sends requests through the production client to a fake school and checks both ends: what the
 * fake recorded and what the caller gets back. A test that needs a special answer arranges it with
 * control("override"), sends through the fixture's helper or its own call, then looks at
 * requests(). Loops that change the answer or count requests start each round with
 * control("reset"), so that rounds do not mix. The last test needs no fake and feeds hand-made
 * bodies to the JSON and payload readers.
 */
#include "src/desktop_session/controller/school_request.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "config/build_settings.h"
#include "platform/async_runtime.h"
#include "testing/fake_school_suite.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

using nlohmann::json;
using testing::FakeSchool;
using testing::recorded_header;
using namespace std::chrono_literals;

constexpr std::string_view kRestore = "/api/v1/auth/desktop/session/restore/";
constexpr std::string_view kClaim = "/api/v1/auth/desktop/session/claim/";
constexpr std::string_view kLogout = "/api/v1/auth/desktop/session/logout/";
constexpr std::string_view kConnect = "/api/v1/desktop/offline/connect/";
constexpr std::string_view kFindSchool = "/api/v1/auth/desktop/find-school/";

class SchoolRequest : public testing::FakeSchoolSuite {
 protected:
  // Blocks the test until the coroutine has finished on the task pool. The views are copied into
  // strings first, so the request does not depend on the caller's text. A result that is false
  // means no reply came; any HTTP status counts as a reply. The default of 15 s leaves room for a
  // slow machine, and the deadline tests pass a shorter time.
  Result<http::Reply> request(std::string_view origin, std::string_view path,
                              std::optional<std::string_view> token, json body = json::object(),
                              std::chrono::milliseconds timeout = 15s) {
    return testing::run_on_task_pool(
        school_request(std::string(origin), std::string(path),
                       token ? std::optional<std::string>(*token) : std::nullopt, std::move(body),
                       school().client(timeout)));
  }

  const std::string origin_ = FakeSchool::school_origin("oakridge");
};

TEST_F(SchoolRequest, PresentsOriginAndOnlyTheSessionCookieThroughTheProxy) {
  // The session is opened for the same origin the request names, so restore answers 200. The
  // second call has no token and gets 401, which must arrive as a reply and not as an error.
  const std::string token = school().open_session(origin_);
  auto with_token = request(origin_, kRestore, token);
  ASSERT_TRUE(with_token) << with_token.error();
  EXPECT_EQ(with_token->status, 200);
  auto without = request(origin_, kLogout, std::nullopt);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->status, 401);

  const auto seen = school().requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(recorded_header(seen[0], "Origin"), origin_);
  EXPECT_EQ(recorded_header(seen[0], "Cookie"), "__Host-qx-desktop=" + token);
  EXPECT_EQ(recorded_header(seen[0], "Content-Type"), "application/json");
  EXPECT_EQ(recorded_header(seen[1], "Origin"), origin_);
  EXPECT_EQ(recorded_header(seen[1], "Cookie"), "");
  // The request went through the proxy of the environment to the school's real host name.
  const auto targets = school().control("proxy-log")["targets"];
  // The proxy sees only host and port. The origin names no port, so 443 comes from its https
  // scheme.
  EXPECT_EQ(targets.at(0), "oakridge." + std::string(build::kSchoolDomain) + ":443");
}

TEST_F(SchoolRequest, MarksOnlyClaimAndRestoreBodiesAndSendsKeysInByteOrder) {
  // The body is what the caller passes and `sent` is the exact text expected on the wire, so key
  // order and spacing count too.
  struct Case {
    std::string_view path;
    json body;
    std::string sent;
  };
  const Case cases[] = {
      {kClaim, {{"ticket", "t"}}, R"({"account_descriptor":true,"ticket":"t"})"},
      {kRestore, json::object(), R"({"account_descriptor":true})"},
      {kRestore, {{"account_descriptor", "no"}}, R"({"account_descriptor":true})"},
      {kLogout, {{"account_descriptor", "no"}}, R"({"account_descriptor":"no"})"},
      {kConnect,
       {{"workspace", "w"}, {"automatic_staff_setup", true}},
       R"({"automatic_staff_setup":true,"workspace":"w"})"},
      {"/api/v1/x/claim", json::object(), "{}"},
      {"/api/v1/restore/x/", json::object(), "{}"},
      {kFindSchool, {{"domain", "portäl.example"}}, "{\"domain\":\"port\xC3\xA4l.example\"}"},
  };
  for (const auto& c : cases) {
    school().control("reset");
    // Finding a school is asked of the central origin, the other paths of the school itself.
    const std::string origin = c.path == kFindSchool ? std::string(build::kCentralOrigin) : origin_;
    // No token is sent and the status is ignored: these rows are only about the body that went
    // out.
    ASSERT_TRUE(request(origin, c.path, std::nullopt, c.body)) << c.path;
    const auto seen = school().requests();
    ASSERT_EQ(seen.size(), 1u) << c.path;
    EXPECT_EQ(seen[0]["body"], c.sent) << c.path;
  }
}

TEST_F(SchoolRequest, RefusesBeforeSendingAnything) {
  struct Case {
    std::string origin;
    std::optional<std::string> token;
    std::string sentence;
  };
  const std::string domain = build::kSchoolDomain;
  // A token has exactly 43 characters, so this one is well formed and the first row can fail only
  // by its origin.
  const std::string good(43, 'a');
  // The second row has both a foreign origin and a bad token and expects the origin's sentence,
  // which fixes the order of the two checks. The next rows each spoil a good origin in one way:
  // scheme, port, trailing slash, extra host label. Tokens of 42 and 44 characters miss the length
  // by one; the remaining ones have the right 43 but end in a character outside the token
  // alphabet, such as the '+' and '/' of ordinary base64.
  const Case cases[] = {
      {"https://evil.example.org", good, "Unrecognised school origin."},
      {"https://evil.example.org", "bad token", "Unrecognised school origin."},
      {"http://oakridge." + domain, std::nullopt, "Unrecognised school origin."},
      {"https://oakridge." + domain + ":8443", std::nullopt, "Unrecognised school origin."},
      {"https://oakridge." + domain + "/", std::nullopt, "Unrecognised school origin."},
      {"https://a.b." + domain, std::nullopt, "Unrecognised school origin."},
      {origin_, std::string(42, 'a'), "Invalid school session."},
      {origin_, std::string(44, 'a'), "Invalid school session."},
      {origin_, std::string(42, 'a') + "+", "Invalid school session."},
      {origin_, std::string(42, 'a') + "/", "Invalid school session."},
      {origin_, std::string(42, 'a') + "=", "Invalid school session."},
      {origin_, std::string(42, 'a') + " ", "Invalid school session."},
      {origin_, std::string(42, 'a') + "\n", "Invalid school session."},
  };
  for (const auto& c : cases) {
    auto reply = request(c.origin, kRestore,
                         c.token ? std::optional<std::string_view>(*c.token) : std::nullopt);
    ASSERT_FALSE(reply) << c.origin;
    EXPECT_EQ(reply.error(), c.sentence) << c.origin << " " << c.token.value_or("");
  }
  // Checked once after the loop, this covers every row: a single request sent by one of them would
  // show here.
  EXPECT_TRUE(school().requests().empty());
}

TEST_F(SchoolRequest, ReturnsEveryStatusUnjudgedAndNeverFollowsARedirect) {
  // The target lies on the school's own origin, so a client that followed it would reach the fake
  // again and raise the count of requests to 2.
  school().control(
      "override",
      {{"path", kRestore}, {"status", 302}, {"headers", {{"Location", origin_ + "/elsewhere"}}}});
  auto reply = request(origin_, kRestore, std::nullopt);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 302);
  // The header was set as "Location" and is looked up in lower case.
  EXPECT_EQ(reply->header_values("location"), std::vector<std::string>{origin_ + "/elsewhere"});
  EXPECT_EQ(school().requests().size(), 1u);  // /elsewhere was never asked for

  for (int status : {401, 402, 403, 404, 500}) {
    school().control("reset");
    school().control("override", {{"path", kConnect}, {"status", status}, {"json", {{"e", 1}}}});
    auto failing = request(origin_, kConnect, std::nullopt);
    ASSERT_TRUE(failing) << status;
    EXPECT_EQ(failing->status, status);
    EXPECT_FALSE(is_success_status(failing->status));
    // Of these five, 401, 403 and 404 count as withdrawn; 402 and 500 are failures that do not.
    EXPECT_EQ(is_withdrawn_status(failing->status), status != 402 && status != 500) << status;
  }
}

TEST_F(SchoolRequest, ASilentSchoolEndsTheRequestAtItsDeadline) {
  school().control("override", {{"path", kRestore}, {"hang", true}});
  const auto started = std::chrono::steady_clock::now();
  auto reply = request(origin_, kRestore, std::nullopt, json::object(), 800ms);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Cannot reach your school. Your saved workspace is retained.");
  // The lower bound shows that the request waited for its deadline and did not fail earlier for
  // another reason. The upper one is wide for busy machines but far below the default of 15 s.
  EXPECT_GE(took, 800ms);
  EXPECT_LT(took, 5s);
}

TEST_F(SchoolRequest, ABodyStillArrivingAtTheDeadlineCannotBeRead) {
  // Here the status arrives in time and only the body stalls. The deadline then yields a reply
  // with status 200, not the error of a silent school, so a caller that looks at the status alone
  // would miss the cut.
  school().control("override", {{"path", kRestore},
                                {"status", 200},
                                {"json", {{"data", {{"pad", std::string(200, 'x')}}}}},
                                {"stall_body", true}});
  auto reply = request(origin_, kRestore, std::nullopt, json::object(), 800ms);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->status, 200);
  EXPECT_FALSE(reply->body_complete);
  EXPECT_FALSE(read_json_body(*reply));
}

// A JSON reply of exactly `size` bytes.
std::string json_reply_of_size(std::size_t size) {
  // The frame is 19 bytes long, so a size of 100 gets 81 letters of padding. The size must be at
  // least 19, or the unsigned subtraction wraps around.
  const std::string frame = R"({"data":{"pad":""}})";
  return R"({"data":{"pad":")" + std::string(size - frame.size(), 'x') + R"("}})";
}

TEST_F(SchoolRequest, AReplyBodyIsHeldOnlyUpToItsLimit) {
  const struct {
    std::size_t size;
    bool readable;
  } cases[] = {{http::kMaxReplyBody, true}, {http::kMaxReplyBody + 1, false}};
  // The two sizes sit on either side of the limit. A body of exactly the limit is whole and
  // readable; one byte more still gives a reply with its status, but the body is marked incomplete
  // and the reader refuses it.
  for (const auto& c : cases) {
    school().control("reset");
    school().control("override", {{"path", kRestore},
                                  {"status", 200},
                                  {"content_type", "application/json"},
                                  {"body", json_reply_of_size(c.size)}});
    auto reply = request(origin_, kRestore, std::nullopt);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->status, 200) << c.size;
    EXPECT_LE(reply->body.size(), http::kMaxReplyBody) << c.size;
    EXPECT_EQ(reply->body_complete, c.readable) << c.size;
    EXPECT_EQ(read_json_body(*reply).has_value(), c.readable) << c.size;
  }
}

TEST_F(SchoolRequest, ACancelEndsRequestsInFlightAtOnceWithoutHoldingTaskThreads) {
  school().control("override", {{"path", kRestore}, {"hang", true}});
  // All requests share this one flag, so a single store ends them together.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // More silent requests than the task pool has threads.
  const std::size_t count = platform::task_thread_count() + 2;
  std::vector<std::future<Result<http::Reply>>> pending;
  // Each request gets a thread of its own to block in, so that waiting for the result takes
  // nothing from the task pool. The lambdas borrow locals by reference; `pending` is declared
  // after `cancel` and so destroyed first, and futures from std::async wait for their threads when
  // destroyed.
  for (std::size_t i = 0; i < count; ++i)
    pending.push_back(std::async(std::launch::async, [&] {
      return testing::run_on_task_pool(school_request(origin_, std::string(kRestore), std::nullopt,
                                                      json::object(), school().client(), cancel));
    }));
  while (school().requests().size() < count) std::this_thread::sleep_for(20ms);
  // With 4 task threads there are 6 silent requests; if each held a thread while it waited, none
  // would be free here.
  EXPECT_TRUE(testing::every_task_thread_free(5s));

  const auto cancelled = std::chrono::steady_clock::now();
  cancel->store(true);
  for (auto& p : pending) {
    // The 2 s only keep a failed cancel from blocking the test. The real bound is the 200 ms
    // below, measured from the store and shared by all requests.
    ASSERT_EQ(p.wait_for(2s), std::future_status::ready);
    auto reply = p.get();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), "Cannot reach your school. Your saved workspace is retained.");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 200ms);
}

TEST_F(SchoolRequest, TrustsOnlyTheSystemStoreUnlessATestGivesItsCa) {
  // Built by hand instead of taken from school().client(), so nothing here makes the client accept
  // the fake's certificate. The refusal reads like any other unreachable school.
  http::ClientSettings system_trust;
  system_trust.timeout = 10s;
  auto reply = testing::run_on_task_pool(
      school_request(origin_, std::string(kRestore), std::nullopt, json::object(), system_trust));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "Cannot reach your school. Your saved workspace is retained.");
}

TEST(SchoolReply, PayloadIsDataWhenPresentElseTheBody) {
  // Both levels have an "origin", so the result shows which one was taken: "a" from inside data,
  // never "b" beside it.
  const json with_data = {{"data", {{"origin", "a"}}}, {"origin", "b"}};
  EXPECT_EQ(reply_payload(with_data), json({{"origin", "a"}}));
  const json without = {{"origin", "b"}};
  EXPECT_EQ(reply_payload(without), without);
  EXPECT_EQ(reply_payload(json::array({1})), json::array({1}));

  http::Reply reply;
  reply.body = "{not json";
  EXPECT_FALSE(read_json_body(reply));
  // A NUL byte would end the parse early and leave the rest of the body unread.
  reply.body = std::string(R"({"intent":"login","school_id":1})") + '\0' + "]";
  EXPECT_FALSE(read_json_body(reply));
  // A data member that is null still counts as present: the payload is null, not the whole object.
  reply.body = R"({"data":null})";
  EXPECT_EQ(reply_payload(*read_json_body(reply)), json());
}

}  // namespace
}  // namespace qx
