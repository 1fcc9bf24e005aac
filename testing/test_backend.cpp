// The school backend program that the test feed's `backend` component carries. It does what
// the runtime helper expects of the real backend, in small: "migrate" creates the school's
// tables (those the helper's checks and record proof read) through the component's `psql`
// and reports MIGRATION_PROGRESS; "serve" and "serve-unlocked" check the school database,
// count the opening, listen on 127.0.0.1, print the ready line and serve a small school page
// at /_desktop/<grant> and the portal's files beside it. Its own files stay in the data
// root's `backend` folder.
//
// Scripted faults come from the JSON file named by QX_TEST_BACKEND_FAULTS (read at start):
//   {"migrate": {"progress": [[a, b], ...] | "lines": [...], "stderr": [...], "exit": n},
//    "serve": {"secret": "wrong", "unlock_failed": "<code>", "ready": false,
//              "ready_port": "<text>", "ready_delay_ms": n, "stderr": [...],
//              "exit_before_ready": n, "lines_before_ready": [...], "lines_after_ready": [...],
//              "after_ready_delay_ms": n, "crash_after_ms": n}}
// Lines may hold {secret} (the control secret, or a wrong one) and {host}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Json faults() {
  const std::string file = env("QX_TEST_BACKEND_FAULTS");
  if (file.empty()) return Json::object();
  std::ifstream in(file);
  if (!in) return Json::object();
  try {
    return Json::parse(in);
  } catch (...) {
    return Json::object();
  }
}

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

// Runs the component's psql as the school's role; its output, or nothing when it failed.
std::optional<std::string> psql(const std::string& sql) {
  const std::string program = env("TRIAL_PG_BIN") + "/psql";
  std::vector<std::string> args = {program, "-X",
                                   "-w",    "-qAt",
                                   "-v",    "ON_ERROR_STOP=1",
                                   "-h",    "127.0.0.1",
                                   "-p",    env("TRIAL_DB_PORT"),
                                   "-U",    "qx_trial",
                                   "-d",    "qx_trial_" + env("TRIAL_WORKSPACE_ID"),
                                   "-c",    sql};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) environment.emplace_back(*e);
  environment.push_back("PGPASSWORD=" + env("TRIAL_DB_PASSWORD"));
  environment.push_back("PGCONNECT_TIMEOUT=5");
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS django_migrations (id serial PRIMARY KEY, app varchar(255) NOT NULL,
  name varchar(255) NOT NULL, applied timestamptz NOT NULL DEFAULT now());
CREATE TABLE IF NOT EXISTS classes_schoolclass (id serial PRIMARY KEY, school_id int NOT NULL,
  name text NOT NULL);
CREATE TABLE IF NOT EXISTS students_student (id serial PRIMARY KEY,
  sync_id uuid NOT NULL DEFAULT gen_random_uuid(), school_id int NOT NULL, reg_number text NOT NULL,
  first_name text NOT NULL, last_name text NOT NULL,
  current_class_id int REFERENCES classes_schoolclass(id));
CREATE TABLE IF NOT EXISTS users_user (id serial PRIMARY KEY, school_id int, password text NOT NULL,
  role text NOT NULL, is_active boolean NOT NULL);
)sql";

const char* kTrialSchema = R"sql(
CREATE TABLE IF NOT EXISTS local_trial_trialworkspace (provisional_id uuid PRIMARY KEY,
  school_id int NOT NULL, created_at timestamptz NOT NULL, expires_at timestamptz NOT NULL);
CREATE TABLE IF NOT EXISTS local_trial_trialimage (key text PRIMARY KEY, content bytea NOT NULL);
CREATE TABLE IF NOT EXISTS local_trial_opening (id serial PRIMARY KEY,
  opened_at timestamptz NOT NULL DEFAULT now());
)sql";

std::string seed_sql() {
  return "INSERT INTO local_trial_trialworkspace SELECT '" + env("TRIAL_WORKSPACE_ID") +
         "'::uuid, 1, now(), now() + interval '30 days' WHERE NOT EXISTS (SELECT FROM "
         "local_trial_trialworkspace);"
         "INSERT INTO classes_schoolclass (school_id, name) SELECT 1, 'Year 7 Oak' WHERE NOT "
         "EXISTS (SELECT FROM classes_schoolclass);"
         "INSERT INTO students_student (school_id, reg_number, first_name, last_name, "
         "current_class_id) SELECT 1, r, f, l, (SELECT min(id) FROM classes_schoolclass) FROM "
         "(VALUES ('S-001','Ada','Okafor'),('S-002','Bram','Lindqvist'),('S-003','Chiara',"
         "'Moretti')) v(r,f,l) WHERE NOT EXISTS (SELECT FROM students_student);"
         "INSERT INTO users_user (school_id, password, role, is_active) SELECT 1, 'unusable', "
         "'admin', true WHERE NOT EXISTS (SELECT FROM users_user);"
         "INSERT INTO local_trial_trialimage SELECT 'crest', '\\x89504e47'::bytea WHERE NOT "
         "EXISTS (SELECT FROM local_trial_trialimage);";
}

std::string migrations_sql() {
  return "INSERT INTO django_migrations (app, name) SELECT v.app, v.name FROM (VALUES "
         "('classes','0001_initial'),('students','0001_initial'),('users','0001_initial'),"
         "('local_trial','0001_initial'),('local_trial','0002_images')) v(app, name) WHERE NOT "
         "EXISTS (SELECT FROM django_migrations m WHERE m.app = v.app AND m.name = v.name);";
}

int migrate(const Json& f) {
  for (const auto& line : f.value("stderr", Json::array())) complain(line.get<std::string>());
  if (f.contains("lines"))
    for (const auto& line : f["lines"]) say(line.get<std::string>());
  const std::vector<std::string> steps = {kSchema, kTrialSchema, seed_sql() + migrations_sql()};
  const bool scripted = f.contains("progress");
  if (!scripted) say("MIGRATION_PROGRESS 0 " + std::to_string(steps.size()));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!psql(steps[i])) {
      complain("django.db.utils.OperationalError: the school database refused the migration");
      return 1;
    }
    if (!scripted)
      say("MIGRATION_PROGRESS " + std::to_string(i + 1) + " " + std::to_string(steps.size()));
  }
  if (scripted)
    for (const auto& p : f["progress"])
      say(p.is_string() ? p.get<std::string>()
                        : "MIGRATION_PROGRESS " + std::to_string(p[0].get<long long>()) + " " +
                              std::to_string(p[1].get<long long>()));
  return f.value("exit", 0);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string page(bool personal) {
  const std::string openings =
      psql(personal ? "SELECT 0" : "SELECT count(*) FROM local_trial_opening").value_or("?");
  const std::string students =
      psql(
          "SELECT string_agg(first_name || ' ' || last_name, ', ' ORDER BY id) FROM "
          "students_student")
          .value_or("?");
  return "<!doctype html><html><head><meta charset=utf-8><title>Quillmar School</title>"
         "<link rel=stylesheet href=/assets/app.css></head><body style=\"font-family:sans-serif;"
         "padding:24px\"><h1 id=school>Oakridge local school</h1><p id=workspace>Workspace " +
         env("TRIAL_WORKSPACE_ID") + "</p><p id=openings>Openings: " + openings +
         "</p><p id=students>Students: " + students + "</p></body></html>";
}

void answer(int fd, int status, const std::string& type, const std::string& body) {
  const std::string reason = status == 200 ? "OK" : status == 403 ? "Forbidden" : "Not Found";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                           "\r\nContent-Type: " + type +
                           "\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  const std::string all = head + body;
  for (std::size_t at = 0; at < all.size();) {
    const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

void serve_http(int listener, bool personal) {
  const std::string grant_path = "/_desktop/" + env("TRIAL_BROWSER_GRANT");
  const fs::path portal = env("TRIAL_PORTAL");
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    std::istringstream first(request.substr(0, request.find("\r\n")));
    std::string method, path;
    first >> method >> path;
    path = path.substr(0, path.find('?'));
    if (path == grant_path) {
      answer(fd, 200, "text/html; charset=utf-8", page(personal));
    } else if (path.starts_with("/_desktop/")) {
      answer(fd, 403, "text/plain", "forbidden");
    } else {
      const fs::path file = (portal / path.substr(1)).lexically_normal();
      const bool inside = path.find("..") == std::string::npos && path.size() > 1;
      std::error_code ec;
      if (inside && fs::is_regular_file(file, ec)) {
        const std::string ext = file.extension().string();
        const std::string type = ext == ".js"     ? "text/javascript"
                                 : ext == ".css"  ? "text/css"
                                 : ext == ".html" ? "text/html; charset=utf-8"
                                                  : "application/octet-stream";
        answer(fd, 200, type, read_text(file));
      } else {
        answer(fd, 404, "text/plain", "not found");
      }
    }
    ::close(fd);
  }
}

int serve(const Json& f, bool unlocking) {
  const bool personal = !env("PERSONAL_CONNECTION").empty();
  if (unlocking) {
    std::string unlock;
    std::getline(std::cin, unlock);
  }
  const std::string secret =
      f.value("secret", "") == "wrong" ? std::string(64, '0') : env("TRIAL_CONTROL_SECRET");
  const std::string host = env("TRIAL_BROWSER_HOST");
  const auto line_of = [&](const Json& line) {
    return replaced(replaced(line.get<std::string>(), "{secret}", secret), "{host}", host);
  };

  // The backend keeps its own files in its folder of the data root.
  const fs::path own = fs::path(env("ZOLT_RUNTIME_DATA_ROOT")) / "backend";
  ::mkdir(own.c_str(), 0700);
  std::ofstream(own / "last-serve.txt") << std::time(nullptr) << "\n";

  if (personal && !psql(std::string(kSchema) + kTrialSchema + seed_sql())) {
    complain("django.db.utils.OperationalError: the school database is unavailable");
    return 1;
  }
  if (!psql(personal ? "SELECT 1" : "INSERT INTO local_trial_opening DEFAULT VALUES")) {
    complain("django.db.utils.OperationalError: the school database is unavailable");
    return 1;
  }
  for (const auto& line : f.value("stderr", Json::array())) complain(line.get<std::string>());
  if (f.contains("exit_before_ready")) return f["exit_before_ready"].get<int>();
  for (const auto& line : f.value("lines_before_ready", Json::array())) say(line_of(line));
  if (unlocking && f.contains("unlock_failed"))
    say("UNLOCK_FAILED " + f["unlock_failed"].get<std::string>());

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    complain("OSError: cannot listen on the loopback address");
    return 1;
  }
  std::thread([listener, personal] { serve_http(listener, personal); }).detach();

  std::this_thread::sleep_for(std::chrono::milliseconds(f.value("ready_delay_ms", 0)));
  if (f.value("ready", true)) {
    const std::string port = f.contains("ready_port") ? f["ready_port"].get<std::string>()
                                                      : std::to_string(ntohs(address.sin_port));
    say(std::string(personal ? "READY PERSONAL " : "READY ") + host + ":" + port);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(f.value("after_ready_delay_ms", 0)));
  for (const auto& line : f.value("lines_after_ready", Json::array())) say(line_of(line));
  if (f.contains("crash_after_ms")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(f["crash_after_ms"].get<int>()));
    complain("RuntimeError: simulated crash");
    std::_Exit(3);
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 1) {
      complain("ValueError: one verb expected");
      return 2;
    }
    const Json f = faults();
    if (args[0] == "migrate") return migrate(f.value("migrate", Json::object()));
    if (args[0] == "serve" || args[0] == "serve-unlocked")
      return serve(f.value("serve", Json::object()), args[0] == "serve-unlocked");
    complain("ValueError: unknown verb " + args[0]);
    return 2;
  } catch (const std::exception& e) {
    complain(std::string("RuntimeError: ") + e.what());
    return 1;
  }
}
