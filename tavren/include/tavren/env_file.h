// Loads settings from an environment file into the process environment, so a
// user can keep the language-model keys out of the shell. Runs before any
// engine reads its settings and before threads start: setenv is not safe
// while another thread reads the environment.
#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace tavren {

// Where an environment file came from, which decides what it may set. A file
// that the user names is the user's own choice; a ".env" that happens to lie
// in the current folder may come with a checkout of someone else's project.
enum class EnvFileOrigin { kNamedByUser, kFoundInCurrentFolder };

// The settings that a ".env" found in the current folder may set: those
// tavren itself reads, less the base URLs (kKeyDestinationSettings of
// llm_client.h), which only the environment or a named file may set.
inline constexpr std::array<std::string_view, 5> kFoundFileSettings = {
    "PHASE4B_ENABLED", "PHASE31_ENABLED", "PHASE4B_MODEL", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY"};

// Loads the file named by TAVREN_ENV_FILE, else ".env" in the current folder,
// at most once per process whatever the number of calls and threads. A
// TAVREN_ENV_FILE set to the empty text loads nothing; one that names no file
// is said with a warning. Throws what load_env_file throws, and then loads
// again at the next call.
void load_env_file_once();

// Loads `path` now. Lines are KEY=VALUE, optionally after "export "; a value
// may be quoted ('...' literally, "..." with \n \t \r \" \\ escapes, either
// over several lines); # starts a comment on a line of its own or after a blank
// in an unquoted value. A name given on several lines takes the value of its
// last line. A variable that is already set in the process, even to the empty
// text, is kept. One warning names the names given on several lines and says
// which value holds: the last line's, or the environment's for the names the
// process sets. A missing file loads nothing: silently when it was found in the
// current folder, with one warning when the user named it. A file that is not a
// regular file (a symbolic link included), is not owned by the user, or is
// writable by group or others is ignored with one warning naming the file,
// whether or not it could be read. Any other failure to look at or read the
// file (an I/O error, a folder on the way or a file of the user's own that
// this process may not read) throws std::system_error: "cannot read
// environment file "PATH": Input/output error". A line that does not parse
// is skipped with a warning naming the file and line. A file found in the current folder sets only
// kFoundFileSettings: each setting that decides where a key is sent is ignored
// with a warning naming the file and the setting (once, however many lines give
// it), and every other name it sets is ignored, all of them in one warning
// naming the file and the names. No warning ever shows a value. Warnings go to
// the logger "tavren.env_file" (core/log.h: standard error), one line each,
// with core::printable.
void load_env_file(const std::filesystem::path& path, EnvFileOrigin origin = EnvFileOrigin::kNamedByUser);

}  // namespace tavren
