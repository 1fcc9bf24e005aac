// The fake school (testing/fake_school.py) with its CONNECT proxy, run as a child process for
// a GoogleTest suite. While it lives, this process's https_proxy points at the proxy, so the
// program's own HTTP client reaches school host names under the school domain and the
// central origin on the fake, over TLS that trusts only the generated test CA.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "testing/child_process.h"

namespace qx::testing {

// How the program reaches the fake: through the CONNECT proxy (any test), or directly on
// port 443 inside testing/with-school-network, where the whole system trusts the test CA and
// resolves the school hosts to the fake (tests of the unchanged program, web view included).
enum class SchoolReach { kProxy, kPrivateNetwork };

class FakeSchool {
 public:
  // Throws std::runtime_error when the fake cannot be started.
  explicit FakeSchool(SchoolReach reach = SchoolReach::kProxy);
  ~FakeSchool();
  FakeSchool(const FakeSchool&) = delete;
  FakeSchool& operator=(const FakeSchool&) = delete;

  // "https://<label>.<school domain>" of this build.
  static std::string school_origin(std::string_view label);

  const std::string& ca_file() const { return ca_file_; }
  std::uint16_t proxy_port() const { return proxy_port_; }
  // Client settings that trust the test CA, with the given deadline.
  http::ClientSettings client(std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // POSTs to the control interface (see testing/README.md); throws when it refuses.
  nlohmann::json control(std::string_view verb,
                         const nlohmann::json& body = nlohmann::json::object());
  // Every request the fake received, oldest first.
  std::vector<nlohmann::json> requests();
  // A session the fake honours at `origin`, without a sign-in.
  std::string open_session(std::string_view origin);

 private:
  std::string work_dir_;
  std::string ca_file_;
  std::unique_ptr<ChildProcess> child_;
  std::uint16_t control_port_ = 0;
  std::uint16_t proxy_port_ = 0;
};

// The value of a recorded request's header (first match, any case), or empty.
std::string recorded_header(const nlohmann::json& request, std::string_view name);

}  // namespace qx::testing
