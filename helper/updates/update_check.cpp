/*
 * Carries one update check from the fetched receipt to a single result sentence. Check drives the
 * sequence and leaves comparison, payload verification and staging to the UpdateEngine, while
 * Summary and grouped only build text. The last-offer record is replaced after the new catalog has
 * been held against the previous offer and the differences are known, so a refused catalog leaves
 * that record alone. Staging comes after both records are written, and the sentence then depends
 * on whether the changes are already on disk.
 */
#include "helper/updates/update_check.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <locale>
#include <sstream>

#include "helper/distribution/versions.h"

namespace qx::helper {
namespace {

namespace fs = std::filesystem;

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// lstat does not follow links, so a dangling link counts as present. Only ENOENT means absent;
// another error, such as a denied directory, is returned, because reading it as "no file" would
// make Check skip a comparison.
Result<bool> file_present(const fs::path& path) {
  if (auto guarded = Guard(path); !guarded) return std::move(guarded).take_error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return fail(std::strerror(errno) + std::string("."));
}

// The user's locale, or the classic one when the environment names none that exists.
std::locale user_locale() {
  try {
    return std::locale("");
  } catch (const std::exception&) {
    return std::locale::classic();
  }
}

std::string local_time_text(std::time_t now) {
  std::tm local{};
  ::localtime_r(&now, &local);
  std::ostringstream out;
  out.imbue(user_locale());
  const auto& facet = std::use_facet<std::time_put<char>>(out.getloc());
  // The date follows the locale, while the time stays in 24-hour form.
  const std::string pattern = "%x %H:%M";
  facet.put(out, out, ' ', &local, pattern.data(), pattern.data() + pattern.size());
  return out.str();
}

// Whether `staged.json` already holds this receipt with every change complete.
Result<bool> already_staged(UpdateEngine& engine, const std::string& receipt,
                            const std::vector<Package>& changes) {
  Distribution& d = engine.distribution();
  auto present = file_present(d.Staged());
  // Passes on both an error and a plain false.
  if (!present || !*present) return present;
  auto staged = d.ReadReceipt(d.Staged());
  if (!staged) return std::move(staged).take_error();
  // The receipt must match exactly: one staged for another offer does not count, even if its
  // payloads happen to be the same.
  if (*staged != receipt) return false;
  for (const Package& change : changes)
    if (!engine.Complete(change)) return false;
  return true;
}

}  // namespace

// Walks the digits from the right and builds the text backwards, sign last, then reverses it:
// 1234567 is collected as "765,432,1" and returned as "1,234,567".
std::string grouped(std::int64_t value) {
  std::string digits = std::to_string(value < 0 ? -value : value);
  const std::locale locale = user_locale();
  const auto& punct = std::use_facet<std::numpunct<char>>(locale);
  std::string grouping = punct.grouping();
  char separator = punct.thousands_sep();
  if (grouping.empty() || grouping[0] <= 0) {
    grouping = "\3";
    separator = ',';
  }
  std::string out;
  std::size_t group_index = 0;
  int in_group = 0;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    // The last group size repeats. With sizes 3 then 2, 1234567 becomes 12,34,567.
    const int size = grouping[std::min(group_index, grouping.size() - 1)];
    // Testing before the digit is added avoids a leading separator: 123456 gives 123,456. A later
    // size of zero or less ends the grouping.
    if (in_group == size && size > 0) {
      out.push_back(separator);
      in_group = 0;
      if (group_index + 1 < grouping.size()) ++group_index;
    }
    out.push_back(*it);
    ++in_group;
  }
  if (value < 0) out.push_back('-');
  return {out.rbegin(), out.rend()};
}

// A null `old` drops the runtime line; otherwise its components must be set, as they are
// dereferenced untested.
std::string Summary(const std::string& installed_desktop, const Catalog* old,
                    const std::vector<Package>& changes, const std::string& notes,
                    std::time_t now) {
  std::vector<std::string> lines;
  lines.push_back("Installed Desktop " + installed_desktop);
  if (old) {
    std::string runtime = "Installed runtime: ";
    bool first = true;
    for (const Package& p : *old->components) {
      if (!first) runtime += ", ";
      first = false;
      runtime += p.name + " " + p.version + " (build " + std::to_string(p.sequence) + ")";
    }
    lines.push_back(runtime);
  }
  lines.emplace_back();
  lines.push_back(changes.empty() ? "No updates available" : "Available updates");
  for (const Package& change : changes)
    lines.push_back(change.name + " " + change.version + "   " + grouped(change.bytes) + " bytes");
  if (!blank(notes)) {
    lines.emplace_back();
    lines.push_back("Release notes");
    lines.push_back(notes);
  }
  lines.emplace_back();
  lines.push_back("Last successful check: " + local_time_text(now));
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) text += "\r\n";
    text += lines[i];
  }
  return text;
}

Result<std::string> Check(UpdateEngine& engine, const std::string& action,
                          const UpdateOptions& prefs, const UnmeteredFn& unmetered) {
  // A switched-off automatic check is a normal result, returned before the feed is asked.
  if (action == "auto" && !prefs.check) return std::string(kChecksOff);
  if (action != "check" && action != "auto" && action != "repair" && action != "download")
    return fail(kUnknownOperation);
  Distribution& d = engine.distribution();

  auto receipt = d.FetchReceipt();
  if (!receipt) return std::move(receipt).take_error();
  auto next = d.ReadCatalog(*receipt, false);
  if (!next) return std::move(next).take_error();

  std::optional<Catalog> old;
  auto accepted = file_present(d.Active());
  if (!accepted) return std::move(accepted).take_error();
  // Without an active receipt `old` stays empty, and Differences then reports at most the desktop
  // application.
  if (*accepted) {
    auto old_receipt = d.ReadReceipt(d.Active());
    if (!old_receipt) return std::move(old_receipt).take_error();
    auto read = d.ReadCatalog(*old_receipt, true);
    if (!read) return std::move(read).take_error();
    old = std::move(*read);
  }
  if (next->format != 3) return fail(kNoMaintenanceRelease);

  auto offered = file_present(engine.LastOffer());
  if (!offered) return std::move(offered).take_error();
  // An offer that was never installed still sets the floor, so the comparison does not rest on the
  // active catalog alone.
  if (*offered) {
    auto offer_receipt = d.ReadReceipt(engine.LastOffer());
    if (!offer_receipt) return std::move(offer_receipt).take_error();
    auto offer = d.ReadCatalog(*offer_receipt, true);
    if (!offer) return std::move(offer).take_error();
    if (auto floor = CheckFloor(*offer, *next); !floor) return std::move(floor).take_error();
  }

  auto changes = engine.Differences(*next, old ? &*old : nullptr, action == "repair");
  if (!changes) return std::move(changes).take_error();
  // Recorded before staging, so this offer counts in the next check even if its download fails.
  if (auto written = Atomic(engine.LastOffer(), *receipt); !written)
    return std::move(written).take_error();
  const std::string summary =
      Summary(Current(), old ? &*old : nullptr, *changes, next->notes, std::time(nullptr));
  if (auto written = Atomic(engine.LastCheck(), summary); !written)
    return std::move(written).take_error();

  bool stage = action == "download" || action == "repair";
  // The connection is asked about last, only when there are changes and the preference allows
  // downloads. An empty function counts as metered.
  if (action == "auto") stage = !changes->empty() && prefs.download && unmetered && unmetered();
  if (stage)
    if (auto staged = engine.Stage(*receipt, *changes); !staged)
      return std::move(staged).take_error();

  if (changes->empty()) return std::string(kUpToDate);
  bool ready = stage;
  // A plain check can still find the changes ready from an earlier download.
  if (!ready) {
    auto earlier = already_staged(engine, *receipt, *changes);
    if (!earlier) return std::move(earlier).take_error();
    ready = *earlier;
  }
  if (ready) {
    // The desktop application is announced first because RuntimeReady holds back runtime changes
    // while a newer one is pending.
    if (engine.Application(*next)) return std::string(kDesktopReady);
    // ApplyStagedRuntimeOnOpen does nothing while a trial is retained, so reopening would not
    // finish the update and the user gets a different instruction.
    auto trial = HasRetainedTrial(d.root());
    if (!trial) return std::move(trial).take_error();
    return std::string(*trial ? kTrialMaintenance : kRuntimeReady);
  }
  std::string listed = kUpdatesAvailablePrefix;
  for (std::size_t i = 0; i < changes->size(); ++i) {
    if (i) listed += ", ";
    listed += (*changes)[i].name + " " + (*changes)[i].version;
  }
  return listed;
}

}  // namespace qx::helper
