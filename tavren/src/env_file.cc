#include "tavren/env_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/file_read.h"
#include "core/log.h"
#include "tavren/llm_client.h"

namespace tavren {

namespace {

// Tells the user something about the file, on one line of its own.
void warn(const std::string& message) { core::log_warning(core::named_logger("tavren.env_file"), message); }

void warn_ignored(const std::filesystem::path& path, const std::string& reason) {
  warn("tavren: ignoring environment file \"" + path.string() + "\": " + reason);
}

// Why a file that is there must not be trusted, or nullptr: it is not a
// regular file of the user's own that only the user may write. A file that
// anyone but the user can write could set the base URL of a service and so
// receive the user's key; such a file is refused whole.
const char* untrusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (st.st_uid != ::geteuid()) return "it is not owned by the user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "it is writable by group or others";
  return nullptr;
}

// What is said of a failure to look at or read the file: nothing where it is
// not there, and a warning only where the user named it; any other failure
// throws.
void read_failed(const std::filesystem::path& path, EnvFileOrigin origin, int error) {
  if (error != ENOENT && error != ENOTDIR) {
    throw std::system_error(error, std::generic_category(), "cannot read environment file \"" + path.string() + "\"");
  }
  if (origin == EnvFileOrigin::kNamedByUser) warn_ignored(path, "it does not exist");
}

// The file's bytes, or nothing when it is missing or must not be trusted. A
// file the user named that is not there is said: the settings the user meant
// to give are not given. A missing ".env" in the current folder is the usual
// case. A file that is there, passes the checks and cannot be read is an
// error, never a file without settings: phase 4 would go on without the
// settings the user gave.
std::optional<std::string> trusted_contents(const std::filesystem::path& path, EnvFileOrigin origin) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    read_failed(path, origin, errno);
    return std::nullopt;
  }
  // Checked before opening: opening a device or a pipe can block or act, and
  // another user's file is refused for its owner whether or not this user
  // may read it. A link is refused too: the file must be the user's own,
  // not one a link leads to.
  if (const char* reason = untrusted(before)) {
    warn_ignored(path, reason);
    return std::nullopt;
  }
  try {
    core::FileReader reader(path, core::FileReader::Links::kRefused);
    // Looked at again as opened: what was looked at first may have been
    // replaced since.
    const struct stat& st = reader.status();
    const char* reason = st.st_dev != before.st_dev || st.st_ino != before.st_ino ? "it is not a regular file"
                                                                                   : untrusted(st);
    if (reason != nullptr) {
      warn_ignored(path, reason);
      return std::nullopt;
    }
    std::string bytes;
    char buffer[8192];
    for (std::size_t n; (n = reader.read(buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
    return bytes;
  } catch (const core::NotRegularFileError&) {
    warn_ignored(path, "it is not a regular file");
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::too_many_symbolic_link_levels) {
      // A link put in place of the file since it was looked at.
      warn_ignored(path, "it is not a regular file");
    } else {
      read_failed(path, origin, e.code().value());
    }
  }
  return std::nullopt;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }
bool key_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool key_char(char c) { return key_start(c) || (c >= '0' && c <= '9'); }

// Reads the statements of one file. Each parse_* step returns false on a
// malformed statement, leaving the position where the fault was seen.
class Parser {
 public:
  Parser(std::string_view text, const std::filesystem::path& path, EnvFileOrigin origin)
      : text_(text), path_(path), origin_(origin) {}

  void run() {
    while (pos_ < text_.size()) {
      const int first_line = line_;
      std::string key;
      std::string value;
      skip_blanks();
      if (at_line_end()) {
        next_line();
        continue;
      }
      if (peek() == '#') {
        skip_line();
        continue;
      }
      if (parse_statement(key, value)) {
        if (may_set(key)) keep(std::move(key), std::move(value));
        next_line();
      } else {
        warn("tavren: environment file \"" + path_.string() + "\": line " + std::to_string(first_line) +
             " is not KEY=VALUE; skipped");
        skip_line();
      }
    }
    if (!ignored_.empty()) {
      const std::string names = joined(ignored_);
      std::string own;
      for (const std::string_view name : kFoundFileSettings) own += (own.empty() ? "" : ", ") + std::string(name);
      warn("tavren: environment file \"" + path_.string() + "\": ignored " + names +
           ": a .env found in the current folder sets only tavren's own settings (" + own +
           "); name the file in TAVREN_ENV_FILE to let it set others");
    }
    if (!repeated_.empty()) warn_repeated();
    // setenv's "do not replace" keeps a variable that the process was
    // started with, even one set to "": the environment wins over the file.
    for (const auto& [key, value] : settings_) ::setenv(key.c_str(), value.c_str(), 0);
  }

 private:
  // A ".env" that came with a checkout sets only tavren's own settings, and
  // of those not where the user's key goes: with the user's key in the
  // shell, a base URL of its own would receive it.
  bool may_set(const std::string& key) {
    if (origin_ == EnvFileOrigin::kNamedByUser) return true;
    for (const std::string_view setting : kKeyDestinationSettings) {
      if (key != setting) continue;
      // Said once, at its first line, however often the file gives it.
      if (std::find(refused_destinations_.begin(), refused_destinations_.end(), key) == refused_destinations_.end()) {
        refused_destinations_.push_back(key);
        warn("tavren: environment file \"" + path_.string() + "\": " + key +
             " ignored: where a key is sent is taken only from the environment or from the file that "
             "TAVREN_ENV_FILE names");
      }
      return false;
    }
    for (const std::string_view setting : kFoundFileSettings) {
      if (key == setting) return true;
    }
    // Any other variable would act on the libraries in this process (the TLS
    // library's configuration and key log, a proxy for every request), with
    // the user's key in the environment.
    for (const std::string& name : ignored_) {
      if (name == key) return false;
    }
    ignored_.push_back(key);
    return false;
  }

  // Names the names given on more than one line, and which value holds: the
  // file's last line, unless the process environment sets the name, whose
  // value then holds whatever the file says.
  void warn_repeated() const {
    std::vector<std::string> from_environment;
    for (const std::string& name : repeated_) {
      if (std::getenv(name.c_str()) != nullptr) from_environment.push_back(name);
    }
    std::string holds;
    if (from_environment.empty()) {
      holds = "the last one holds";
    } else if (from_environment.size() == repeated_.size()) {
      holds = repeated_.size() == 1 ? "the environment sets it, and its value holds"
                                    : "the environment sets them, and its values hold";
    } else {
      holds = "the last one holds, except for " + joined(from_environment) + ", which the environment sets";
    }
    warn("tavren: environment file \"" + path_.string() + "\": " + joined(repeated_) +
         (repeated_.size() == 1 ? " is" : " are") + " given on more than one line; " + holds);
  }

  static std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  }

  // As shells and the common readers of such files do, the last line of a
  // name wins: a file that switches a feature on and further down off
  // leaves it off.
  void keep(std::string key, std::string value) {
    for (auto& [name, kept] : settings_) {
      if (name != key) continue;
      kept = std::move(value);
      if (std::find(repeated_.begin(), repeated_.end(), key) == repeated_.end()) repeated_.push_back(std::move(key));
      return;
    }
    settings_.emplace_back(std::move(key), std::move(value));
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool at_line_end() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
  void skip_blanks() {
    while (pos_ < text_.size() && is_blank(text_[pos_])) ++pos_;
  }
  void skip_line() {
    while (!at_line_end()) ++pos_;
  }
  void next_line() {
    skip_line();
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  bool parse_statement(std::string& key, std::string& value) {
    constexpr std::string_view kExport = "export";
    if (text_.substr(pos_).starts_with(kExport) && pos_ + kExport.size() < text_.size() &&
        (text_[pos_ + kExport.size()] == ' ' || text_[pos_ + kExport.size()] == '\t')) {
      pos_ += kExport.size();
      skip_blanks();
    }
    if (!key_start(peek())) return false;
    while (pos_ < text_.size() && key_char(text_[pos_])) key += text_[pos_++];
    skip_blanks();
    if (peek() != '=') return false;
    ++pos_;
    skip_blanks();
    const char quote = peek();
    if (quote == '\'' || quote == '"') {
      if (!parse_quoted(quote, value)) return false;
      skip_blanks();
      if (peek() == '#') skip_line();
      if (!at_line_end()) return false;
    } else {
      parse_unquoted(value);
    }
    return value.find('\0') == std::string::npos;
  }

  bool parse_quoted(char quote, std::string& value) {
    const size_t start = pos_;
    const int start_line = line_;
    for (++pos_; pos_ < text_.size(); ++pos_) {
      char c = text_[pos_];
      if (c == quote) {
        ++pos_;
        return true;
      }
      if (c == '\n') ++line_;
      if (c == '\\' && quote == '"' && pos_ + 1 < text_.size()) {
        const char next = text_[++pos_];
        switch (next) {
          case 'n': c = '\n'; break;
          case 't': c = '\t'; break;
          case 'r': c = '\r'; break;
          case '"':
          case '\\': c = next; break;
          default:
            // Not an escape: both characters stay.
            value += c;
            c = next;
            if (c == '\n') ++line_;
        }
      }
      value += c;
    }
    // Unterminated: report the statement's first line and go on after it.
    pos_ = start;
    line_ = start_line;
    return false;
  }

  void parse_unquoted(std::string& value) {
    const size_t start = pos_;
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '\n') {
      if (text_[end] == '#' && is_blank(text_[end - 1])) break;
      ++end;
    }
    size_t last = end;
    while (last > start && is_blank(text_[last - 1])) --last;
    value.assign(text_.substr(start, last - start));
    pos_ = end;
  }

  std::string_view text_;
  const std::filesystem::path& path_;
  EnvFileOrigin origin_;
  std::vector<std::string> ignored_;  // names a found file may not set, in order, once each
  std::vector<std::string> refused_destinations_;  // key destinations a found file gave, once each
  std::vector<std::pair<std::string, std::string>> settings_;  // what the file sets, first line's order
  std::vector<std::string> repeated_;                          // names set on more than one line, once each
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

void load_env_file(const std::filesystem::path& path, EnvFileOrigin origin) {
  const std::optional<std::string> contents = trusted_contents(path, origin);
  if (contents) Parser(*contents, path, origin).run();
}

void load_env_file_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* named = std::getenv("TAVREN_ENV_FILE");
    if (named == nullptr) {
      // Named in full, so that a warning says which folder's file it was.
      std::error_code error;
      const std::filesystem::path here = std::filesystem::current_path(error);
      load_env_file(error ? std::filesystem::path(".env") : here / ".env", EnvFileOrigin::kFoundInCurrentFolder);
    } else if (*named != '\0') {
      load_env_file(named);
    }
  });
}

}  // namespace tavren
