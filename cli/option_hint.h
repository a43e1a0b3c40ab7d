// The option a mistyped command-line argument most likely meant, for the
// "did you mean" of a usage error. Reads only its arguments; any thread.
#pragma once

#include <CLI/CLI.hpp>

#include <cstddef>
#include <string>

namespace tavren_cli {

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn
// `a` into `b`.
std::size_t typo_distance(const std::string& a, const std::string& b);

// The long option of `cmd` ("--name") that `arg` ("--name" or "--name=value")
// seems to mistype, or "" when none is near enough: at most two edits, and
// fewer than a third of the option's length, so that a word of its own is
// not taken for a typo.
std::string nearest_option(const std::string& arg, const CLI::App& cmd);

}  // namespace tavren_cli
