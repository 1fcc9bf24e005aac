// The folder picker on a real display: it shows its description, offers no way to make a
// folder, returns the chosen folder, and returns nothing when cancelled or closed.
#include <gtk/gtk.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folder_dialog.h"

namespace qx::platform {
namespace {

namespace fs = std::filesystem;

constexpr char kDescription[] = "Choose the folder that holds the test bundle.";

// The visible file chooser of this process, or null. The widget is borrowed: only the list from
// GTK is freed.
GtkWidget* open_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// Whether a visible label under `widget` shows `text`.
bool shows_label(GtkWidget* widget, const std::string& text) {
  if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget) &&
      text == gtk_label_get_text(GTK_LABEL(widget)))
    return true;
  if (!GTK_IS_CONTAINER(widget)) return false;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  bool found = false;
  for (GList* c = children; c && !found; c = c->next)
    found = shows_label(GTK_WIDGET(c->data), text);
  g_list_free(children);
  return found;
}

// What the dialog looked like just before it was answered. create_folders starts as true, the
// value the test rejects, so a dialog that was never inspected cannot pass that check.
struct Seen {
  bool dialog = false;
  bool description = false;
  bool create_folders = true;
  std::string title;
};

struct Script {
  std::function<void(GtkWidget*)> answer;
  Seen seen;
};

// Runs inside the picker's own loop. While no dialog is visible the timer stays and tries again
// 300 ms later; once one is found, it is inspected first, because the answer ends it.
gboolean answer_when_shown(gpointer data) {
  auto* script = static_cast<Script*>(data);
  GtkWidget* dialog = open_dialog();
  if (!dialog) return G_SOURCE_CONTINUE;
  script->seen.dialog = true;
  script->seen.description = shows_label(dialog, kDescription);
  script->seen.create_folders = gtk_file_chooser_get_create_folders(GTK_FILE_CHOOSER(dialog));
  script->seen.title = gtk_window_get_title(GTK_WINDOW(dialog));
  script->answer(dialog);
  return G_SOURCE_REMOVE;
}

// Clicks the real button, so the dialog must have one for this response.
void press(GtkWidget* dialog, int response) {
  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response)));
}

class FolderDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("qx-folder-" + std::to_string(::getpid()));
    fs::create_directories(folder_ / "bundle");
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The timer has to be set first, as show_folder_dialog blocks until the dialog is answered. The
  // script is passed by pointer and must outlive that call.
  Result<std::optional<std::string>> show(Script& script) {
    g_timeout_add(300, answer_when_shown, &script);
    return show_folder_dialog({kDescription});
  }

  fs::path folder_;
};

TEST_F(FolderDialogTest, ShowsItsDescriptionWithoutANewFolderButtonAndReturnsTheChoice) {
  Script script;
  script.answer = [this](GtkWidget* dialog) {
    gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), (folder_ / "bundle").c_str());
    // The selection reaches the chooser's view on a later turn of the loop.
    g_timeout_add(
        300,
        [](gpointer d) -> gboolean {
          // Runs 600 ms after show at the earliest: 300 ms until the dialog is found, then 300 ms
          // more.
          press(GTK_WIDGET(d), GTK_RESPONSE_ACCEPT);
          return G_SOURCE_REMOVE;
        },
        dialog);
  };
  auto chosen = show(script);
  // Two layers are checked in turn, no error and then a path, before the double dereference below
  // is valid.
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen);
  EXPECT_EQ(fs::path(**chosen), folder_ / "bundle");
  EXPECT_TRUE(script.seen.description);
  EXPECT_FALSE(script.seen.create_folders);
  EXPECT_EQ(script.seen.title, kDescription);
  EXPECT_EQ(open_dialog(), nullptr);
}

TEST_F(FolderDialogTest, CancellingOrClosingGivesNothing) {
  // Cancel answers through its button, closing through the window's delete event, which GTK
  // reports as a different response. Both must give an empty optional, not an error.
  const std::function<void(GtkWidget*)> answers[] = {
      [](GtkWidget* d) { press(d, GTK_RESPONSE_CANCEL); },
      [](GtkWidget* d) { gtk_window_close(GTK_WINDOW(d)); },
  };
  for (const auto& answer : answers) {
    // A fresh script for each answer, so nothing seen in the first round can satisfy the second.
    Script script;
    script.answer = answer;
    auto chosen = show(script);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_TRUE(script.seen.dialog);
    EXPECT_FALSE(*chosen);
    EXPECT_EQ(open_dialog(), nullptr);
  }
}

}  // namespace
}  // namespace qx::platform
