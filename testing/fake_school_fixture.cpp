/*
 * Starts a Python fake server as a child process, learns its ports and CA file from one line of
 * JSON on its output, and steers it afterwards with HTTP posts to its control port. In proxy mode
 * the constructor also rewrites this process's proxy variables, and the destructor takes
 * https_proxy away again. requests and open_session only unpack replies of control, so a refusal
 * or a missing key reaches the test as an exception.
 */
#include "testing/fake_school_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "config/build_settings.h"

namespace qx::testing {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  // With equal lengths settled first, one index is valid for both views.
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values other than EOF, so bytes above 127 go through
  // unsigned char.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

FakeSchool::FakeSchool(SchoolReach reach) {
  std::vector<std::string> args{"--school-domain", build::kSchoolDomain, "--central-origin",
                                build::kCentralOrigin};
  if (reach == SchoolReach::kPrivateNetwork) {
    const char* certs = std::getenv("QX_SCHOOL_CERT_DIR");
    if (!certs) throw std::runtime_error("run this test inside testing/with-school-network");
    args.insert(args.end(), {"--cert-dir", certs, "--school-port", "443"});
  } else {
    // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
    // array.
    char dir[] = "/tmp/qx-fake-school-XXXXXX";
    if (!::mkdtemp(dir)) throw std::runtime_error("no temporary folder for the fake school");
    work_dir_ = dir;
    args.insert(args.end(), {"--cert-dir", work_dir_, "--proxy"});
  }
  child_ =
      std::make_unique<ChildProcess>(std::string(QX_SOURCE_DIR) + "/testing/fake_school.py", args);
  // No port is known before this line arrives, so nothing can contact the fake earlier; the wait
  // ends after 30 seconds.
  const auto line = child_->read_line(std::chrono::seconds(30));
  if (!line) throw std::runtime_error("the fake school did not report its ports");
  const auto ports = nlohmann::json::parse(*line);
  control_port_ = ports.at("control_port").get<std::uint16_t>();
  ca_file_ = ports.at("ca_file").get<std::string>();
  if (reach == SchoolReach::kPrivateNetwork) return;
  proxy_port_ = ports.at("proxy_port").get<std::uint16_t>();

  // An inherited spelling could compete with the one set below; a no_proxy entry, for instance,
  // could send a school host around the fake.
  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_port_)).c_str(), 1);
}

FakeSchool::~FakeSchool() {
  ::unsetenv("https_proxy");
  child_.reset();
  std::error_code ignored;
  // work_dir_ is empty on the private network, so the folder from QX_SCHOOL_CERT_DIR is left
  // alone. The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!work_dir_.empty()) std::filesystem::remove_all(work_dir_, ignored);
}

std::string FakeSchool::school_origin(std::string_view label) {
  return "https://" + std::string(label) + "." + build::kSchoolDomain;
}

http::ClientSettings FakeSchool::client(std::chrono::milliseconds timeout) const {
  http::ClientSettings settings;
  settings.timeout = timeout;
  settings.test_ca_file = ca_file_;
  return settings;
}

nlohmann::json FakeSchool::control(std::string_view verb, const nlohmann::json& body) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(10);
  auto client = http::Client::create(settings);
  if (!client) throw std::runtime_error("no HTTP client");
  auto reply = client->post_json(
      "http://127.0.0.1:" + std::to_string(control_port_) + "/control/" + std::string(verb), {},
      body.dump());
  if (!reply || reply->status != 200)
    throw std::runtime_error("the fake school refused control " + std::string(verb));
  return nlohmann::json::parse(reply->body);
}

std::vector<nlohmann::json> FakeSchool::requests() {
  return control("requests").at("requests").get<std::vector<nlohmann::json>>();
}

std::string FakeSchool::open_session(std::string_view origin) {
  return control("session", {{"origin", origin}}).at("token").get<std::string>();
}

std::string recorded_header(const nlohmann::json& request, std::string_view name) {
  // A recorded header is a pair of name and value. An empty result can mean a missing header or
  // one with an empty value.
  for (const auto& header : request.at("headers"))
    if (iequals(header.at(0).get<std::string>(), name)) return header.at(1).get<std::string>();
  return {};
}

}  // namespace qx::testing
