// The runtime helper program with its recovery dialogs answered from a script, for tests that
// run the real workspace modes without a display. QX_TEST_DIALOGS names a JSON file:
//   {"open": path | null, "save": path | null, "phrases": [text | null, ...],
//    "answer": true | false, "free_bytes": n, "appears": path, "log": path}
// "phrases" are handed out in order (null, or none left, cancels); "free_bytes" replaces the
// real free space; "appears" names a file written when the passphrase is asked. Every question is
// appended to "log" as one JSON line: {"dialog", "text", "confirm"}.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "helper/offline_policy.h"
#include "helper/process_keeper.h"
#include "helper/program.h"

namespace {

using Json = nlohmann::json;

struct Script {
  Json answers = Json::object();
  std::size_t next_phrase = 0;

  void log(const std::string& dialog, const std::string& text, bool confirm = false) {
    if (!answers.contains("log")) return;
    std::ofstream(answers["log"].get<std::string>(), std::ios::app)
        << Json{{"dialog", dialog}, {"text", text}, {"confirm", confirm}}.dump() << "\n";
  }
  std::optional<std::string> path(const char* key) {
    if (!answers.contains(key) || answers[key].is_null()) return std::nullopt;
    return answers[key].get<std::string>();
  }
};

qx::helper::RecoveryUi answering_ui(std::shared_ptr<Script> script) {
  using qx::Result;
  qx::helper::RecoveryUi ui;
  ui.open_file =
      [script](const qx::platform::OpenDialogRequest& r) -> Result<std::optional<std::string>> {
    script->log("open", r.title + "|" + r.filter_label + "|" + r.filter_pattern);
    return script->path("open");
  };
  ui.save_file =
      [script](const qx::platform::SaveDialogRequest& r) -> Result<std::optional<std::string>> {
    script->log("save",
                r.title + "|" + r.proposed_name + "|" + r.filter_label + "|" + r.filter_pattern);
    return script->path("save");
  };
  ui.passphrase = [script](const std::string& caption,
                           bool confirm) -> Result<std::optional<qx::helper::SecretText>> {
    script->log("passphrase", caption, confirm);
    // Another program takes a name while the user types.
    if (auto taken = script->path("appears")) std::ofstream(*taken) << "theirs";
    const Json phrases = script->answers.value("phrases", Json::array());
    if (script->next_phrase >= phrases.size()) return std::optional<qx::helper::SecretText>();
    const Json& phrase = phrases[script->next_phrase++];
    if (phrase.is_null()) return std::optional<qx::helper::SecretText>();
    return std::optional<qx::helper::SecretText>(qx::helper::SecretText(phrase.get<std::string>()));
  };
  ui.ask = [script](const qx::platform::QuestionRequest& r) -> Result<bool> {
    script->log("ask", r.title + "|" + r.text);
    return script->answers.value("answer", false);
  };
  if (script->answers.contains("free_bytes")) {
    const std::int64_t free = script->answers["free_bytes"].get<std::int64_t>();
    ui.free_bytes = [free](const std::filesystem::path&) -> Result<std::int64_t> { return free; };
  }
  return ui;
}

}  // namespace

int main(int argc, char** argv) {
  if (!qx::helper::claim_standard_streams()) return qx::protocol::kExitFailed;
  ::signal(SIGPIPE, SIG_IGN);
  auto script = std::make_shared<Script>();
  if (const char* file = std::getenv("QX_TEST_DIALOGS")) {
    std::ifstream in(file);
    script->answers = Json::parse(in, nullptr, false);
    if (!script->answers.is_object()) script->answers = Json::object();
  }
  qx::helper::HelperOutput output(1);
  qx::helper::ProgramServices services;
  services.output = &output;
  services.offline_data_policy = [] { return qx::helper::check_offline_data_policy(); };
  services.recovery_ui = answering_ui(script);
  const int code =
      qx::helper::run_program(std::vector<std::string>(argv + 1, argv + argc), services);
  qx::helper::release_children();
  return code;
}
