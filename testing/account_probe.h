// What a window test reads of the account store, off the main thread as the program itself
// does (the store asks the keyring, which never happens on the main thread). Called from the
// test's main thread; failures are reported as test failures and answered with an empty index.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <utility>

#include "src/desktop_session/account_store.h"

namespace qx::testing {

// Runs `work` on a thread of its own and answers its result once it has ended.
template <class F>
auto off_main(F work) {
  std::optional<decltype(work())> result;
  std::thread([&] { result.emplace(work()); }).join();
  return std::move(*result);
}

// The account index of `app`'s store as it is on disk now.
inline Index stored_account_index(Application& app) {
  auto store = account_store_dir(app);
  EXPECT_TRUE(store.ok());
  if (!store.ok()) return {};
  auto index = off_main([&] { return load_account_index(*store); });
  EXPECT_TRUE(index.ok()) << (index ? "" : index.error());
  return index ? *index : Index{};
}

}  // namespace qx::testing
