// Whole-file reads and writes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace core {

// Reads the whole file. Throws std::system_error naming the path on failure
// (missing file, a folder, no permission).
std::string read_file(const std::filesystem::path& path);

// Replaces `path` with `bytes` as one step: the bytes go to a new temporary file
// in the same folder (created exclusively, so a link planted at the target is
// replaced, not followed), which is then renamed over the target. On failure the
// temporary file is removed and std::system_error is thrown; the previous file
// stays whole.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

}  // namespace core
