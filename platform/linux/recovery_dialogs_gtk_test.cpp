// The recovery dialogs on a real display: "Continue" follows the passphrase rules as the user
// types, the boxes hold at most 256 characters, Enter presses only an enabled "Continue",
// Escape cancels; the removal question answers No unless Yes is pressed.
#include <atk/atk.h>
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/recovery_dialogs.h"

namespace qx::platform {
namespace {

// Finds the dialog under test from outside, since the call that shows it blocks and returns no
// pointer. With several visible dialogs the last in the list wins; null means none is up yet. Just
// the list is freed, as the windows belong to GTK.
GtkWidget* open_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next)
    if (GTK_IS_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
      found = GTK_WIDGET(w->data);
  g_list_free(windows);
  return found;
}

// Walks the widget tree depth first, so entries come out in the order of their containers'
// children: the passphrase box first, then its repeat. A button is a container too, which is how
// the texts "Continue" and "Cancel" end up among the labels.
void collect(GtkWidget* widget, std::vector<GtkWidget*>& entries, std::vector<std::string>& texts) {
  if (GTK_IS_ENTRY(widget)) entries.push_back(widget);
  if (GTK_IS_LABEL(widget)) texts.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
  if (GTK_IS_CONTAINER(widget)) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    for (GList* c = children; c; c = c->next) collect(GTK_WIDGET(c->data), entries, texts);
    g_list_free(children);
  }
}

struct Seen {
  std::vector<GtkWidget*> entries;
  std::vector<std::string> labels;
  GtkWidget* proceed = nullptr;
};

// The pointers in the result are borrowed from the dialog and may be used only while it lives.
Seen look(GtkWidget* dialog) {
  Seen seen;
  collect(dialog, seen.entries, seen.labels);
  seen.proceed = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return seen;
}

// Steps run one after another on the dialog's own loop, each after a short pause.
struct Script {
  // The step that ends the dialog must be the last one: the timer holds a pointer to this struct
  // on the test's stack and is removed only when all steps have run.
  std::vector<std::function<void(GtkWidget*)>> steps;
  std::size_t next = 0;
};

// Runs at most one step per tick. A tick that finds no dialog uses up no step and tries again
// later. The index moves on before the step's body runs, so a step that closes the dialog is
// already counted.
gboolean run_step(gpointer data) {
  auto* script = static_cast<Script*>(data);
  GtkWidget* dialog = open_dialog();
  if (dialog && script->next < script->steps.size()) script->steps[script->next++](dialog);
  return script->next < script->steps.size() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

// Setting the text emits "changed" before returning, so the button's state can be read straight
// afterwards.
void type(GtkWidget* entry, const std::string& text) {
  gtk_entry_set_text(GTK_ENTRY(entry), text.c_str());
}

// Five readings of the button are taken over four steps. That the fourth step gets to run at all
// shows that Enter on the disabled button left the dialog open.
TEST(RecoveryDialogs, ContinueFollowsThePassphraseAndItsRepeat) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Script script;
  std::vector<bool> enabled;
  Seen seen;
  std::vector<std::string> names;
  bool hidden = false;
  // Reads the button through seen, so the first step has to fill that before it records.
  auto record = [&](GtkWidget*) { enabled.push_back(gtk_widget_is_sensitive(seen.proceed)); };
  script.steps = {
      [&](GtkWidget* d) {
        seen = look(d);
        for (GtkWidget* entry : seen.entries)
          names.emplace_back(atk_object_get_name(gtk_widget_get_accessible(entry)));
        hidden = !gtk_entry_get_visibility(GTK_ENTRY(seen.entries.at(0)));
        record(d);
      },
      [&](GtkWidget* d) {
        type(seen.entries[0], "abcdefghijk");  // 11
        type(seen.entries[1], "abcdefghijk");
        record(d);
      },
      [&](GtkWidget* d) {
        type(seen.entries[0], "abcdefghijkl");  // 12, the repeat differs in one letter's case
        type(seen.entries[1], "abcdefghijkL");
        record(d);
        gtk_widget_activate(seen.entries[1]);  // Enter: nothing while "Continue" is disabled
      },
      [&](GtkWidget* d) {
        type(seen.entries[1], "abcdefghijkl");
        record(d);
        // Between these two calls the boxes differ and the button is disabled again; once both are
        // cut to the same 256 characters it is enabled.
        type(seen.entries[0], std::string(300, 'x'));
        type(seen.entries[1], std::string(300, 'x'));
        record(d);
        gtk_widget_activate(seen.entries[0]);  // Enter presses the enabled "Continue"
      },
  };
  // The timer is set before the call because the call blocks in the dialog's own loop, which then
  // drives the steps.
  g_timeout_add(300, run_step, &script);
  auto phrase = ask_recovery_passphrase({"Choose a recovery passphrase for this backup", true});
  ASSERT_TRUE(phrase);
  ASSERT_TRUE(*phrase);
  EXPECT_EQ(**phrase, std::string(256, 'x'));  // the box took no more than 256
  // In order: empty boxes, 11 characters, 12 with an unequal repeat, 12 with an equal one, and 256
  // in both.
  EXPECT_EQ(enabled, (std::vector<bool>{false, false, false, true, true}));
  EXPECT_EQ(names, (std::vector<std::string>{"Recovery passphrase", "Repeat recovery passphrase"}));
  EXPECT_TRUE(hidden);
  for (const char* text : {"Choose a recovery passphrase for this backup", kChooseHint,
                           "Repeat recovery passphrase", "Continue", "Cancel"})
    EXPECT_NE(std::find(seen.labels.begin(), seen.labels.end(), text), seen.labels.end()) << text;
}

TEST(RecoveryDialogs, WithoutConfirmationTwelveCharactersSufficeAndEscapeCancels) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  Script script;
  Seen seen;
  bool enabled = false;
  script.steps = {
      [&](GtkWidget* d) {
        seen = look(d);
        // Joining two strings keeps the letters e out of the hex escape, which would otherwise
        // take them in as further digits.
        type(seen.entries[0], "\xc3\xa9" + std::string(11, 'e'));  // 12 characters, 13 bytes
        enabled = gtk_widget_is_sensitive(seen.proceed);
      },
      [&](GtkWidget* d) { g_signal_emit_by_name(d, "close"); },  // what Escape does
  };
  g_timeout_add(300, run_step, &script);
  auto phrase = ask_recovery_passphrase({"Enter the passphrase for the selected recovery file"});
  ASSERT_TRUE(phrase);
  // The phrase was acceptable when the dialog closed, yet cancelling still returns nothing.
  EXPECT_FALSE(*phrase);
  EXPECT_TRUE(enabled);
  EXPECT_EQ(seen.entries.size(), 1u);
  EXPECT_NE(std::find(seen.labels.begin(), seen.labels.end(), std::string(kEnterHint)),
            seen.labels.end());
}

TEST(RecoveryDialogs, TheRemovalQuestionAnswersNoUnlessYesIsPressed) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  const QuestionRequest question{"Quillmar School Desktop", "Remove this local school?"};
  // The same question is asked twice: once answered by the default button, which must give No, and
  // once by pressing Yes.
  for (const bool press_yes : {false, true}) {
    Script script;
    std::string title;
    script.steps = {[&](GtkWidget* d) {
      title = gtk_window_get_title(GTK_WINDOW(d));
      if (press_yes)
        gtk_button_clicked(
            GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_YES)));
      else
        gtk_window_activate_default(GTK_WINDOW(d));  // Enter on the default button
    }};
    g_timeout_add(300, run_step, &script);
    auto answer = ask_yes_no(question);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, press_yes);
    EXPECT_EQ(title, "Quillmar School Desktop");
  }
}

}  // namespace
}  // namespace qx::platform
