// Work directories that many robustness cases start from, made once rather
// than once per case: each case runs in a process of its own, so what one
// process makes is kept in the build tree, beside the test binary, for the
// processes after it. A kept folder is made again when the tavren binary or
// the test binary has changed since. Cases copy what they need out of it and
// never change it. Any thread; processes that ask for one folder at once wait
// for the one that makes it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace tavren_test {

// Calls `use` with the kept folder `name`, first made by `make`, which fills
// the empty folder it is given and reports what goes wrong with gtest
// assertions. When `make` fails, nothing is kept and `use` is not called.
void with_shared_folder(const std::string& name, const std::function<void(const std::filesystem::path&)>& make,
                        const std::function<void(const std::filesystem::path&)>& use);

// Fills `dir` (which must not exist) with the generated history of `commits`
// commits made with `seed` and what a first good `tavren run` on it wrote.
void copy_of_first_run(const std::filesystem::path& dir, int commits, unsigned seed);

}  // namespace tavren_test
