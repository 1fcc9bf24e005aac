// The school backend program that the test feed's `backend` component carries. It does what
// the runtime helper expects of the real backend, in small: "migrate" creates the school's
// tables (those the helper's checks and record proof read) through the component's `psql`
// and reports MIGRATION_PROGRESS; "serve" and "serve-unlocked" check the school database,
// count the opening, listen on 127.0.0.1, print the ready line and serve a small school page
// at /_desktop/<grant> and the portal's files beside it. Its own files stay in the data
// root's `backend` folder, among them the school page it served last (`last-page.html`).
// "retire-backup" writes an encrypted recovery backup of the school's rows to the file its recovery
// input names (never over an existing one); "restore-trial" checks the backup's header against the
// workspace and loads its rows in place of the configured school's.
//
// Scripted faults come from the JSON file named by QX_TEST_BACKEND_FAULTS (read at start):
//   {"migrate": {"progress": [[a, b], ...] | "lines": [...], "stderr": [...], "exit": n,
//                "hold_after": n, "hold_until": "<file>"},
//    "retire": {"exit": n},
//    "serve": {"sql": "<statement run before ready>", "secret": "wrong", "unlock_failed": "<code>",
//              "stderr_after_unlock": [...], "exit_after_unlock": n, "ready": false,
//              "ready_port": "<text>", "ready_delay_ms": n, "stderr": [...],
//              "exit_before_ready": n, "lines_before_ready": [...], "lines_after_ready": [...],
//              "after_ready_delay_ms": n, "crash_after_ms": n}}
// Lines may hold {secret} (the control secret, or a wrong one) and {host}.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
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

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An unset variable and an empty one both come back as "", so PERSONAL_CONNECTION set to nothing
// still means a trial school.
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

// Flushed line by line, because stdout to a pipe is block-buffered and a reader waiting for READY
// or MIGRATION_PROGRESS would otherwise not see the line while the process runs on.
void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void complain(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Searches from the start again after every replacement, so `to` must not contain `from`, or the
// loop would not end. Text without `from` comes back unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at; (at = text.find(from)) != std::string::npos;)
    text.replace(at, from.size(), to);
  return text;
}

// Runs a program of the component's bin folder as the school's role on the school
// database, `input` on its standard input; its output, or nothing when it failed.
std::optional<std::string> pg_tool(const std::string& name, std::vector<std::string> options,
                                   const std::optional<std::string>& input = std::nullopt) {
  const std::string program = env("TRIAL_PG_BIN") + "/" + name;
  std::vector<std::string> args = {program, "-w",
                                   "-h",    "127.0.0.1",
                                   "-p",    env("TRIAL_DB_PORT"),
                                   "-U",    "qx_trial",
                                   "-d",    "qx_trial_" + env("TRIAL_WORKSPACE_ID")};
  args.insert(args.end(), options.begin(), options.end());
  // argv holds pointers into the strings of `args`, so `args` must not change once argv is filled;
  // the same goes for `environment` and envp below.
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
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  if (::pipe2(in, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 leaves close-on-exec off on the copy, so the child keeps its standard streams while the
  // original pipe ends, all O_CLOEXEC, close at exec. An inherited copy of in[1] would keep the
  // child from ever seeing the end of its input.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (input)
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  else
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(in[0]);
  // The script is small next to the pipe's buffer only in tests: write it from a thread.
  std::thread writer([fd = in[1], text = input.value_or("")] {
    // Writing while the calling thread reads keeps both sides moving: a child blocked on a full
    // output pipe would stop taking input. If the child exits early, write fails with EPIPE, as
    // main ignores SIGPIPE, and the loop ends.
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  std::string text;
  char buffer[4096];
  // Ends when the child's side of the pipe is closed, which is why the parent has closed its own
  // out[1] first. A failed spawn skips the loop.
  for (ssize_t n; spawned == 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  writer.join();
  if (spawned != 0) return std::nullopt;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Success without output gives an empty string, not nullopt, so a caller's `!psql(...)` tests
  // for failure and not for a lack of rows.
  return text;
}

// -X skips the user's psqlrc and -qAt prints bare values, so a count comes back as just "3".
// Statements passed together in one -c run as a single transaction, so a failing one undoes those
// before it.
std::optional<std::string> psql(const std::string& sql) {
  return pg_tool("psql", {"-X", "-qAt", "-v", "ON_ERROR_STOP=1", "-c", sql});
}

// migrate and a personal serve both run this on databases that may have the tables already, hence
// IF NOT EXISTS. classes_schoolclass comes before students_student, which references it.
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

// Each INSERT adds rows only while its table is empty, so a second run adds nothing. The test is
// for the table, not the row: a school left with one of the three students does not get the other
// two back. The class goes in before the students, who take the lowest class id.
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

// Here the guard is per row, on app and name, so an entry added to the list later is still
// inserted into a database that has the others.
std::string migrations_sql() {
  return "INSERT INTO django_migrations (app, name) SELECT v.app, v.name FROM (VALUES "
         "('classes','0001_initial'),('students','0001_initial'),('users','0001_initial'),"
         "('local_trial','0001_initial'),('local_trial','0002_images')) v(app, name) WHERE NOT "
         "EXISTS (SELECT FROM django_migrations m WHERE m.app = v.app AND m.name = v.name);";
}

// Stays mid-way until `file` appears (at most a minute), so that a test can look at the
// progress the desktop shows meanwhile.
void hold_until(const fs::path& file) {
  // Looks every 20 ms, at most 3000 times. Running out of time is no error: migrate then goes on
  // as if the file had appeared.
  std::error_code ec;
  for (int waited = 0; waited < 60000 && !fs::exists(file, ec); waited += 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

// Runs three SQL steps, reporting 0 3 before the first and then 1 3, 2 3 and 3 3. A scripted
// "progress" replaces these numbers but not the work: the steps run without reports and the
// scripted lines follow them.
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
    if (f.contains("hold_until") && f.value("hold_after", 1) == static_cast<int>(i + 1))
      hold_until(f["hold_until"].get<std::string>());
  }
  if (scripted)
    for (const auto& p : f["progress"])
      say(p.is_string() ? p.get<std::string>()
                        : "MIGRATION_PROGRESS " + std::to_string(p[0].get<long long>()) + " " +
                              std::to_string(p[1].get<long long>()));
  // A scripted exit status comes after the work, so a non-zero one reports failure on a database
  // that is fully migrated.
  return f.value("exit", 0);
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Queries the database on every request, so the page shows the rows as they are now. A failed
// query shows "?", while a table without students shows nothing, as string_agg then gives NULL and
// psql prints that as empty.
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
    // send may take only part of a large file, so `at` moves on by what was sent. MSG_NOSIGNAL
    // turns a client that has gone into an error, and the rest is dropped.
    const ssize_t n = ::send(fd, all.data() + at, all.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// Handles one connection at a time: a client that connects and sends nothing holds up the others
// until its poll runs out after 5 seconds.
void serve_http(int listener, bool personal, const fs::path& own) {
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
      const std::string body = page(personal);
      // What the school showed last, for tests that see the school only through a window.
      std::ofstream(own / "last-page.html", std::ios::trunc) << body;
      // Sent after the file is written and closed, so a page that has reached the client is
      // already in last-page.html.
      answer(fd, 200, "text/html; charset=utf-8", body);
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

// The order matters to scripted faults: the unlock line, the database, the scripted SQL, stderr
// and an early exit all come before the listener exists, and READY comes after it.
int serve(const Json& f, bool unlocking) {
  const bool personal = !env("PERSONAL_CONNECTION").empty();
  if (unlocking) {
    std::string unlock;
    // Waits for one line on standard input and drops it: its content is not checked, and only the
    // script decides whether unlocking is reported as failed.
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

  // A personal school gets its tables and first rows on serving too, so no migrate run has to come
  // first. migrations_sql is not part of this, so django_migrations gains no rows here.
  if (personal && !psql(std::string(kSchema) + kTrialSchema + seed_sql())) {
    complain("django.db.utils.OperationalError: the school database is unavailable");
    return 1;
  }
  // For a trial this counts the opening; for a personal school it only checks that the database
  // answers.
  if (!psql(personal ? "SELECT 1" : "INSERT INTO local_trial_opening DEFAULT VALUES")) {
    complain("django.db.utils.OperationalError: the school database is unavailable");
    return 1;
  }
  if (f.contains("sql") && !psql(f["sql"].get<std::string>())) {
    complain("django.db.utils.ProgrammingError: the scripted change failed");
    return 1;
  }
  for (const auto& line : f.value("stderr", Json::array())) complain(line.get<std::string>());
  if (f.contains("exit_before_ready")) return f["exit_before_ready"].get<int>();
  for (const auto& line : f.value("lines_before_ready", Json::array())) say(line_of(line));
  if (unlocking && f.contains("unlock_failed")) {
    say("UNLOCK_FAILED " + f["unlock_failed"].get<std::string>());
    for (const auto& line : f.value("stderr_after_unlock", Json::array()))
      complain(line.get<std::string>());
    if (f.contains("exit_after_unlock")) return f["exit_after_unlock"].get<int>();
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname then writes it into
  // `address` for the READY line.
  socklen_t size = sizeof address;
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 16) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    complain("OSError: cannot listen on the loopback address");
    return 1;
  }
  // Starts before READY is printed, so a client that connects on seeing the line is served. The
  // captures are copies, so the detached thread holds no reference into this frame.
  std::thread([listener, personal, own] { serve_http(listener, personal, own); }).detach();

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
  // Returning would end the process and the HTTP thread with it, so this thread sleeps until the
  // process is killed.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Recovery backups: "QXLOCAL1", the workspace identifier's 16 bytes, then a salt, a nonce,
// the school's rows (a data-only dump) sealed with AES-256-GCM under a key derived from the
// passphrase with PBKDF2, the header as associated data, and the tag.
constexpr char kMagic[] = "QXLOCAL1";
// Not stored in the backup, so retire_backup and restore_trial must agree on it: after a change,
// earlier backups no longer open.
constexpr int kIterations = 20000;
// pg_dump writes out the whole public schema, so a table added to the schemas above belongs here
// too; left out, its old rows could stay and clash with the restored ones.
constexpr char kTables[] =
    "django_migrations, classes_schoolclass, students_student, users_user, "
    "local_trial_trialworkspace, local_trial_trialimage, local_trial_opening";

struct RecoveryInput {
  std::string file, phrase;
};

// Expects one line of base64 holding a JSON object with exactly `file` and `phrase`. A wrong shape
// gives nullopt, which callers turn into exit status 2; a value that is not a string throws
// instead, and main returns 1.
std::optional<RecoveryInput> read_recovery_input() {
  std::string line;
  if (!std::getline(std::cin, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  std::string decoded(line.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(line.data()),
                                static_cast<int>(line.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "e30=" decodes to 3 bytes, "{}" and one zero,
  // which the loop below removes before parsing.
  decoded.resize(static_cast<std::size_t>(n));
  while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();  // the padding's
  const Json object = Json::parse(decoded, nullptr, false);
  if (!object.is_object() || object.size() != 2 || !object.contains("file") ||
      !object.contains("phrase"))
    return std::nullopt;
  return RecoveryInput{object["file"].get<std::string>(), object["phrase"].get<std::string>()};
}

// Turns the identifier's hex digits into bytes two at a time: "0f8f" gives 0x0f and 0x8f, so 32
// digits make 16 bytes and the header 24. Another length would shift the offsets that
// restore_trial uses.
std::string header() {
  std::string h = kMagic;
  const std::string id = env("TRIAL_WORKSPACE_ID");
  for (std::size_t i = 0; i + 1 < id.size(); i += 2)
    h.push_back(static_cast<char>(std::stoi(id.substr(i, 2), nullptr, 16)));
  return h;
}

bool derive(const std::string& phrase, const unsigned char* salt, unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(phrase.data(), static_cast<int>(phrase.size()), salt, 16, kIterations,
                           EVP_sha256(), 32, key) == 1;
}

// Seals (`encrypt`) or opens `in` with the key; nothing when the tag does not match.
std::optional<std::string> gcm(bool encrypt, const unsigned char* key, const unsigned char* iv,
                               const std::string& aad, const std::string& in, unsigned char* tag) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // GCM does not pad, so the result has exactly the input's length and `out` needs no trimming at
  // the end.
  std::string out(in.size(), '\0');
  int n = 0, m = 0;
  // Passing no output buffer feeds in the associated data: it is not encrypted, but a changed
  // header makes opening fail. It must go in before the text itself.
  bool ok = EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>(aad.data()),
                             static_cast<int>(aad.size())) == 1 &&
            EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                             reinterpret_cast<const unsigned char*>(in.data()),
                             static_cast<int>(in.size())) == 1;
  // Opening needs the expected tag before the final call, which compares it; sealing can read the
  // tag only after that call.
  if (ok && !encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1;
  ok = ok && EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &m) == 1;
  if (ok && encrypt) ok = EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

int retire_backup(const Json& f) {
  if (f.contains("exit")) {
    complain("RuntimeError: scripted backup failure");
    return f["exit"].get<int>();
  }
  const auto input = read_recovery_input();
  if (!input) {
    complain("ValueError: unreadable recovery input");
    return 2;
  }
  const auto dump = pg_tool("pg_dump", {"--data-only", "--schema=public", "--no-owner"});
  if (!dump) {
    complain("django.db.utils.OperationalError: the school database could not be read");
    return 1;
  }
  unsigned char salt[16], iv[12], key[32], tag[16];
  // Salt and nonce are fresh for each backup, so the same rows and passphrase give different
  // bytes. GCM depends on a key and nonce pair not being used twice.
  if (RAND_bytes(salt, 16) != 1 || RAND_bytes(iv, 12) != 1 || !derive(input->phrase, salt, key))
    return 1;
  const std::string aad = header();
  const auto sealed = gcm(true, key, iv, aad, *dump, tag);
  if (!sealed) return 1;
  // Layout: header at 0 to 23, salt at 24, nonce at 40, sealed rows from 52, tag in the last 16
  // bytes. restore_trial has these offsets written in, so both must change together.
  const std::string bytes = aad + std::string(reinterpret_cast<char*>(salt), 16) +
                            std::string(reinterpret_cast<char*>(iv), 12) + *sealed +
                            std::string(reinterpret_cast<char*>(tag), 16);
  // Never over an existing file.
  const int fd = ::open(input->file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    complain("FileExistsError: " + input->file);
    return 1;
  }
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ::fsync(fd);
  ::close(fd);
  return written ? 0 : 1;
}

int restore_trial() {
  const auto input = read_recovery_input();
  if (!input) {
    complain("ValueError: unreadable recovery input");
    return 2;
  }
  const std::string bytes = read_text(input->file);
  const std::string aad = header();
  // 68 bytes is a backup with no sealed text; anything shorter would make the length subtraction
  // below wrap around.
  if (bytes.size() < 24 + 16 + 12 + 16 || bytes.substr(0, 8) != kMagic) {
    complain("ValueError: not a school backup");
    return 1;
  }
  // Compared before the passphrase is tried, so a backup of another school gets its own message
  // rather than the one about the passphrase.
  if (bytes.substr(0, 24) != aad) {
    complain("SchoolMismatchError: the backup belongs to another school");
    return 1;
  }
  unsigned char key[32], tag[16];
  const auto* salt = reinterpret_cast<const unsigned char*>(bytes.data()) + 24;
  const auto* iv = salt + 16;
  std::memcpy(tag, bytes.data() + bytes.size() - 16, 16);
  if (!derive(input->phrase, salt, key)) return 1;
  const auto dump =
      gcm(false, key, iv, aad, bytes.substr(24 + 28, bytes.size() - 24 - 28 - 16), tag);
  if (!dump) {
    complain("InvalidPassphraseError: the passphrase does not open this backup");
    return 1;
  }
  // The tables are emptied first, since the rows of a data-only dump would otherwise clash with
  // existing keys. One TRUNCATE names them all, as students_student references
  // classes_schoolclass.
  const std::string script =
      std::string("TRUNCATE ") + kTables + " RESTART IDENTITY CASCADE;\n" + *dump;
  // -1 runs the whole script in one transaction, so if the dump fails to load, the TRUNCATE is
  // undone as well and the school keeps its rows. "-f -" reads the script from standard input.
  if (!pg_tool("psql", {"-X", "-q", "-1", "-v", "ON_ERROR_STOP=1", "-f", "-"}, script)) {
    complain("django.db.utils.IntegrityError: the backup could not be loaded");
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 1) {
      complain("ValueError: one verb expected");
      return 2;
    }
    const Json f = faults();
    // A section missing from the fault file becomes an empty object, so the verb then runs without
    // scripted faults.
    if (args[0] == "migrate") return migrate(f.value("migrate", Json::object()));
    if (args[0] == "retire-backup") return retire_backup(f.value("retire", Json::object()));
    if (args[0] == "restore-trial") return restore_trial();
    if (args[0] == "serve" || args[0] == "serve-unlocked")
      return serve(f.value("serve", Json::object()), args[0] == "serve-unlocked");
    complain("ValueError: unknown verb " + args[0]);
    return 2;
  } catch (const std::exception& e) {
    complain(std::string("RuntimeError: ") + e.what());
    return 1;
  }
}
