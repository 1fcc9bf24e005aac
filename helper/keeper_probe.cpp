// A stand-in helper for the kill-on-close tests: it sets up the process keeper, starts a
// child that starts a grandchild in its own session, reports the keeper's kind and waits to
// be killed. Arguments: "namespace-allowed" or "subreaper-only", then a numeric tag that
// marks the two descendants' command lines.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "helper/child_runner.h"
#include "helper/process_keeper.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string tag = argv[2];
  if (!qx::helper::own_children(std::string(argv[1]) == "namespace-allowed")) return 3;
  auto child = qx::helper::start_child(
      {"/bin/sh",
       {"-c", "setsid /bin/sleep 1001." + tag + " & exec /bin/sleep 1002." + tag},
       "/",
       {},
       std::nullopt},
      {});
  if (!child) return 4;
  const bool namespaced =
      qx::helper::process_keeper()->mode() == qx::helper::KeeperMode::kNamespace;
  std::printf("%s\n", namespaced ? "namespace" : "subreaper");
  std::fflush(stdout);
  for (;;) ::pause();
}
