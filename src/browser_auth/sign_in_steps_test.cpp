// The sign-in's steps in sequence against the fake school and the test browser launcher:
// secrets, listener, authorize address, browser, callback, exchange, approval and claim fit
// together.
#include <gtest/gtest.h>

#include <future>

#include "src/browser_auth/callback_listener.h"
#include "src/browser_auth/code_exchange.h"
#include "src/browser_auth/sign_in_secrets.h"
#include "src/desktop_session/controller/browser_claim.h"
#include "testing/child_process.h"
#include "testing/fake_school_suite.h"
#include "testing/task_pool.h"

namespace qx {
namespace {

// Adds a blocking browser launch to the fake school suite. The launcher receives the school's CA
// file through its environment, so that it can trust the fake server's certificate.
class SignInSteps : public testing::FakeSchoolSuite {
 protected:
  // Runs the launcher as the default browser would be run, and waits for it to return.
  void open_in_test_browser(const std::string& address) {
    testing::ChildProcess launcher(std::string(QX_SOURCE_DIR) + "/testing/browser/xdg-open",
                                   {address},
                                   {{"QX_TEST_BROWSER_LOG", ::testing::TempDir() + "browser.log"},
                                    {"QX_TEST_CA_FILE", school().ca_file()}});
    EXPECT_EQ(launcher.wait(std::chrono::seconds(30)), 0);  // a Python browser; busy machines
  }
};

TEST_F(SignInSteps, BrowserCallbackExchangeAndClaimFitTogether) {
  const std::string origin = testing::FakeSchool::school_origin("oakridge");
  const std::string api_base = origin + "/api/v1";
  auto secrets = make_sign_in_secrets();
  // The listener comes before the address because the redirect URI has to name the port it was
  // bound to.
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(secrets && listener);
  const std::string redirect = loopback_redirect_uri(listener->port);
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  // The wait runs on its own thread because open_in_test_browser blocks until the launcher
  // returns. Only the socket is moved into the lambda; `secrets` and `cancel` are captured by
  // reference, so they must outlive the future, which they do by being declared earlier.
  auto callback = std::async(std::launch::async, [&, fd = std::move(listener->socket)]() mutable {
    return testing::run_on_task_pool(
        receive_browser_callback(std::move(fd), secrets->state, cancel));
  });
  open_in_test_browser(authorize_address(api_base, secrets->challenge, secrets->state, redirect));
  // Bounds the wait so that a lost callback is reported here before get() is tried.
  ASSERT_EQ(callback.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto code = callback.get();
  ASSERT_TRUE(code) << code.error();

  // The exchange repeats the redirect URI sent to the approval page and reveals the verifier
  // behind its challenge.
  auto data = testing::run_on_task_pool(
      exchange_browser_code(api_base, *code, redirect, secrets->verifier, school().client()));
  ASSERT_TRUE(data) << data.error();
  ASSERT_TRUE(check_exchange_data(*data));
  auto approval = check_browser_approval(*data, origin, api_base);
  ASSERT_TRUE(approval) << approval.error();
  auto claimed = testing::run_on_task_pool(claim_browser_session(*approval, school().client()));
  ASSERT_TRUE(claimed) << claimed.error();
  // The claimed token must be a session the school itself knows, not merely a well-formed reply.
  EXPECT_EQ(school().control("sessions")["sessions"].count(claimed->token), 1u);
}

// With the school answering with a wrong state, the callback arrives but is not accepted, so the
// listener keeps waiting until its own limit ends it.
TEST_F(SignInSteps, ACallbackWithAnotherStateNeverEndsTheWait) {
  school().control("config", {{"authorize", "wrong_state"}});
  auto secrets = make_sign_in_secrets();
  auto listener = bind_loopback_listener();
  ASSERT_TRUE(secrets && listener);
  CallbackLimits limits;
  // Three seconds keeps the test short, as it has to sit through the whole limit.
  limits.overall = std::chrono::seconds(3);
  auto callback = std::async(std::launch::async, [&, fd = std::move(listener->socket)]() mutable {
    return testing::run_on_task_pool(receive_browser_callback(
        std::move(fd), secrets->state, std::make_shared<std::atomic<bool>>(false), limits));
  });
  open_in_test_browser(authorize_address(testing::FakeSchool::school_origin("oakridge") + "/api/v1",
                                         secrets->challenge, secrets->state,
                                         loopback_redirect_uri(listener->port)));
  // Blocks until the listener gives up; the timeout sentence shows that the mismatched callback
  // did not end the wait with an error of its own.
  auto code = callback.get();
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error(), "Browser sign-in timed out. Choose Sign in again.");
}

}  // namespace
}  // namespace qx
