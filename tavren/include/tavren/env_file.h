// Loads settings from an environment file into the process environment, so a
// user can keep the language-model keys out of the shell. Runs before any
// engine reads its settings and before threads start: setenv is not safe
// while another thread reads the environment.
#pragma once

#include <filesystem>

namespace tavren {

// Where an environment file came from, which decides what it may set. A file
// that the user names is the user's own choice; a ".env" that happens to lie
// in the current folder may come with a checkout of someone else's project.
enum class EnvFileOrigin { kNamedByUser, kFoundInCurrentFolder };

// Loads the file named by TAVREN_ENV_FILE, else ".env" in the current folder,
// at most once per process whatever the number of calls and threads. A
// TAVREN_ENV_FILE set to the empty text loads nothing.
void load_env_file_once();

// Loads `path` now. Lines are KEY=VALUE, optionally after "export "; a value
// may be quoted ('...' literally, "..." with \n \t \r \" \\ escapes, either
// over several lines); # starts a comment on a line of its own or after a
// blank in an unquoted value. A variable that is already set, even to the
// empty text, is kept. A missing file loads nothing, silently. A file that is
// not a regular file (a symbolic link included), is not owned by the user, or
// is writable by group or others is ignored with one warning naming the file;
// a line that does not parse is skipped with a warning naming the file and
// line. A file found in the current folder may not set the settings that
// decide where a key is sent (kKeyDestinationSettings of llm_client.h): each
// one it sets is ignored with a warning naming the file and the setting. No
// warning ever shows a value. Warnings go to the logger "tavren.env_file"
// (core/log.h: standard error), one line each, control characters escaped.
void load_env_file(const std::filesystem::path& path, EnvFileOrigin origin = EnvFileOrigin::kNamedByUser);

}  // namespace tavren
