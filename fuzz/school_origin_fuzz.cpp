// The rules that turn typed or received text into a school: origins, the school server
// address of a sign-in, and the school named in the sign-in form.
#include "config/build_settings.h"
#include "fuzz/fuzz_check.h"
#include "src/browser_auth/school_server.h"
#include "src/desktop_session/controller/school_address.h"
#include "src/desktop_session/school_origin.h"

using namespace qx;
using namespace qx::fuzz;

// The same text goes to four rules one after the other. Where a rule accepts, its result must hold
// the stated properties; where it refuses with a sentence, that sentence must be one of those
// listed here, so a reworded refusal needs a change here too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = text_of(data, size);

  if (is_school_origin(text)) {
    auto url = parse_url(text);
    expect(url && url->origin() == text && url->path == "/", "a school origin is an origin");
  }

  if (auto server = parse_school_server(text); server) {
    expect(server->ends_with("/api/v1"), "a server address is an API base");
    // Seven is the length of "/api/v1": an address of 27 characters leaves an origin of 20.
    const std::string origin = server->substr(0, server->size() - 7);
    auto url = parse_url(origin);
    expect(url && url->origin() == origin, "the API base starts with an origin");
    expect(url->scheme == "https" ||
               (url->scheme == "http" && (url->host == "localhost" || url->host == "127.0.0.1")),
           "HTTPS, or HTTP on loopback only");
    // An address that already carries the API path must not get it twice.
    expect(parse_school_server(*server).value() == *server, "an API base reads as itself");
  } else {
    expect_known(server.error(),
                 {"Enter a complete school server URL.",
                  "The school server must use HTTPS; HTTP is only allowed on loopback.",
                  "Use a server URL without credentials, query strings or fragments.",
                  "Use the school server address, not a portal page URL."});
  }

  if (auto choice = classify_school_text(text); choice) {
    if (choice->kind == SchoolChoice::Kind::kCode) expect(is_dns_label(choice->text), "a code");
    // Without '/', '@' and ':' the name can carry no path, credentials or port; 253 is the longest
    // a DNS name can be in text.
    if (choice->kind == SchoolChoice::Kind::kPortalHost)
      expect(!contains_control_char(choice->text) &&
                 choice->text.find_first_of("/@:") == std::string::npos &&
                 choice->text.size() <= 253,
             "a portal host name");
  } else {
    expect_known(choice.error(), {"Enter a school code or a verified portal hostname."});
  }

  // A new session for each input keeps a school selected by an earlier one from blurring the check
  // after a refusal.
  Session session;
  if (auto base = select_school(session, std::string(text)); base) {
    auto current = current_school_origin(session);
    expect(current.ok() && *base == *current + "/api/v1" && is_school_origin(*current),
           "the selected school is a school origin");
    expect(is_school_page(parse_url(*current + "/page"), session), "its pages are school pages");
  } else {
    expect_known(base.error(), {"Enter the school name from its Quillmar School address."});
    // A session without a selection answers with the central origin, so this shows that the
    // refused name left no trace.
    expect(current_school_origin(session).value() == build::kCentralOrigin,
           "a refused name selects nothing");
  }
  return 0;
}
