// The unprivileged user that permission and ownership tests act as. Root passes every access
// check, so a test that takes a right away must try the access as someone else: when the tests
// run as root (as CI does) that is the system user `qxtest`, made here when missing; when they
// do not, it is the test's own user. Any thread; errors of the set-up throw std::runtime_error.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/result.h"

namespace qx::testing {

struct UnprivilegedUser {
  uid_t uid = 0;
  gid_t gid = 0;
};

UnprivilegedUser unprivileged_user();

// Hands `path` and everything below it to the user, links themselves and not their targets
// (nothing to do when the test is not root).
void give_tree(const std::filesystem::path& path);

// Runs `body` in a forked child that first drops every privilege to the user (supplementary
// groups, then group, then user ids) and returns what `body` returned. Fails with a sentence
// when the child could not drop, threw, died or ran past `limit` (it is killed then). GoogleTest
// assertions inside `body` do not reach the test: return what is to be checked. The child is
// a fork of a possibly threaded test, so `body` starts no threads and takes no lock that
// another thread of the test may hold.
Result<std::string> run_as_unprivileged(const std::function<std::string()>& body,
                                        std::chrono::seconds limit = std::chrono::seconds(30));

}  // namespace qx::testing
