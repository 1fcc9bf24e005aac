// The save dialog on a real display: an existing name is never offered for replacement, the
// dialog asks for another name instead; a free name is returned; cancelling returns nothing.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/save_dialog.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

GtkWidget* open_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// Steps run one after another on the dialog's own loop, each after a short pause.
struct Script {
  std::vector<std::function<void(GtkWidget*)>> steps;
  std::size_t next = 0;
  std::vector<bool> dialog_seen;
};

gboolean run_step(gpointer data) {
  auto* script = static_cast<Script*>(data);
  GtkWidget* dialog = open_dialog();
  script->dialog_seen.push_back(dialog != nullptr);
  if (dialog && script->next < script->steps.size()) script->steps[script->next++](dialog);
  return script->next < script->steps.size() || !dialog ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

void press(GtkWidget* dialog, int response) {
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
}

class SaveDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qx-save-" + std::to_string(::getpid()));
    fs::create_directories(folder_);
    std::ofstream(folder_ / "taken.zip") << "mine";
  }
  void TearDown() override { fs::remove_all(folder_); }

  Result<std::optional<std::string>> show(Script& script) {
    g_timeout_add(400, run_step, &script);
    return show_save_dialog({"Save tools", "proposed.zip", "Tools (*.zip)", "*.zip"});
  }
  std::function<void(GtkWidget*)> choose(const std::string& name) {
    return [this, name](GtkWidget* dialog) {
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder_.c_str());
      gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
    };
  }

  fs::path folder_;
};

TEST_F(SaveDialogTest, AnExistingNameKeepsTheDialogOpenForAnother) {
  Script script;
  script.steps = {choose("taken.zip"), [](GtkWidget* d) { press(d, GTK_RESPONSE_ACCEPT); },
                  choose("free.zip"), [](GtkWidget* d) { press(d, GTK_RESPONSE_ACCEPT); }};
  auto chosen = show(script);
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ(fs::path(**chosen), folder_ / "free.zip");
  // The dialog was still there for the second name: the first was not taken.
  ASSERT_GE(script.dialog_seen.size(), 4u);
  EXPECT_TRUE(script.dialog_seen[3]);
  std::ifstream in(folder_ / "taken.zip");
  std::string text;
  in >> text;
  EXPECT_EQ(text, "mine");
}

TEST_F(SaveDialogTest, CancellingGivesNothing) {
  Script script;
  script.steps = {[](GtkWidget* d) { press(d, GTK_RESPONSE_CANCEL); }};
  auto chosen = show(script);
  ASSERT_TRUE(chosen);
  EXPECT_FALSE(*chosen);
}

}  // namespace
}  // namespace qx::platform
