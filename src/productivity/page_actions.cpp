/*
 * Maps an action name to a fixed script and posts it to the main window if the page showing now
 * qualifies. The URL is read once, and its origin serves both for the decision and for the guard
 * around the script, so the two cannot disagree.
 */
#include "src/productivity/page_actions.h"

#include <nlohmann/json.hpp>

#include "common/url.h"
#include "src/desktop_session/school_origin.h"
#include "src/private_runtime/runtime_queries.h"

namespace qx {

std::optional<std::string_view> page_action_script(std::string_view action) {
  struct Entry {
    std::string_view action;
    std::string_view script;
  };
  // dispatchEvent returns false only when a listener cancels the event, so the `sync` alert
  // appears when no listener in the page has called preventDefault.
  static constexpr Entry kScripts[] = {
      {"sync",
       "if(window.dispatchEvent(new Event('desktop:sync', {cancelable:true}))) alert('Open and "
       "unlock the updated offline workspace to synchronise.')"},
      {"search", "window.dispatchEvent(new Event('desktop:search', {cancelable:true}))"},
      {"refresh", "location.reload()"},
      {"dashboard", "window.dispatchEvent(new Event('desktop:dashboard'))"},
      {"local-settings",
       "window.dispatchEvent(new "
       "CustomEvent('desktop-account-action',{detail:'/registered/storage'}))"},
      {"school-settings",
       "if(sessionStorage.getItem('desktop.accounts.v2')==='1') window.dispatchEvent(new "
       "CustomEvent('desktop-account-action',{detail:'/desktop/settings'}))"},
  };
  for (const auto& entry : kScripts)
    if (entry.action == action) return entry.script;
  return std::nullopt;
}

// The `replace` handler makes invalid UTF-8 in the origin a replacement character, where the
// default handler would throw.
std::string guarded_page_script(std::string_view origin, std::string_view script) {
  // JSON escaping keeps the origin inside its string literal whatever it holds.
  const std::string literal = nlohmann::json(std::string(origin))
                                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "if(window === top && location.origin === " + literal + ") { " + std::string(script) +
         " }";
}

void run_page_action(Application& app, std::string_view action) {
  platform::WebWindow* main = app.window("main");
  if (!main) return;
  const auto current = main->current_url();
  if (!current) return;
  const auto url = parse_url(*current);
  if (!url) return;
  Runtime& runtime = app.states().get<Runtime>();
  const std::string origin = url->origin();
  // Sync is settled before the general test, so on a school page it gives the alert and not the
  // sync event.
  if (action == "sync" && !is_registered_workspace_url(runtime, *url)) {
    main->evaluate_script(kSyncOutsideWorkspaceAlert);
    return;
  }
  // The school's origin is looked up only when the page is not a local workspace; with no school
  // selected, nothing is posted.
  bool qualifies = is_local_workspace_url(runtime, *url);
  if (!qualifies) {
    auto school = current_school_origin(app);
    qualifies = school && *school == origin;
  }
  if (!qualifies) return;
  const auto script = page_action_script(action);
  if (!script) return;
  main->evaluate_script(guarded_page_script(origin, *script));
}

}  // namespace qx
