#include "testing/fake_school_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "config/build_settings.h"

extern char** environ;

namespace qx::testing {
namespace {

std::string read_line(int fd, std::chrono::seconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("the fake school did not report its ports: " + line);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

}  // namespace

FakeSchool::FakeSchool() {
  char dir[] = "/tmp/qx-fake-school-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("no temporary folder for the fake school");
  work_dir_ = dir;

  int to_child[2], from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
    throw std::runtime_error("no pipes for the fake school");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  const std::string script = std::string(QX_SOURCE_DIR) + "/testing/fake_school.py";
  const std::string domain = build::kSchoolDomain;
  const std::string central = build::kCentralOrigin;
  std::vector<std::string> args{"python3",         script, "--cert-dir",       work_dir_,
                                "--school-domain", domain, "--central-origin", central,
                                "--proxy"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int spawned = ::posix_spawnp(&child_, "python3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  child_stdin_ = to_child[1];
  if (spawned != 0) {
    ::close(from_child[0]);
    throw std::runtime_error("python3 could not be started");
  }
  const std::string line = read_line(from_child[0], std::chrono::seconds(30));
  ::close(from_child[0]);
  const auto ports = nlohmann::json::parse(line);
  control_port_ = ports.at("control_port").get<std::uint16_t>();
  proxy_port_ = ports.at("proxy_port").get<std::uint16_t>();
  ca_file_ = ports.at("ca_file").get<std::string>();

  for (const char* name : {"HTTPS_PROXY", "http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY",
                           "no_proxy", "NO_PROXY"})
    ::unsetenv(name);
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy_port_)).c_str(), 1);
}

FakeSchool::~FakeSchool() {
  ::unsetenv("https_proxy");
  if (child_stdin_ >= 0) ::close(child_stdin_);
  if (child_ > 0) {
    int status = 0;
    for (int i = 0; i < 100 && ::waitpid(child_, &status, WNOHANG) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (::waitpid(child_, &status, WNOHANG) == 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, &status, 0);
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(work_dir_, ignored);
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
  for (const auto& header : request.at("headers"))
    if (iequals(header.at(0).get<std::string>(), name)) return header.at(1).get<std::string>();
  return {};
}

}  // namespace qx::testing
