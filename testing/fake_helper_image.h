// The scriptable fake helper (fake_helper.cpp) carried inside a test program, to be put in
// the real helper's place with replace_runtime_helper_image. Main thread only: these change
// the process's helper image, signal disposition and environment.
#pragma once

#include <filesystem>
#include <span>

namespace qx::testing {

std::span<const unsigned char> fake_helper_image();

// Puts the fake in the real helper's place for the whole test program and ignores SIGPIPE
// (a helper that ends early closes its pipes). Once per program, before the first run.
void use_fake_helper();

// The fake helper's script is `folder`/script and its record `folder`/record (made here);
// the data folder of the desktop is `folder`/data. forget_fake_helper_files undoes the first two.
void use_fake_helper_files(const std::filesystem::path& folder);
void forget_fake_helper_files();

}  // namespace qx::testing
