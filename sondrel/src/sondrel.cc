// Engine construction, parameters and close.
#include "sondrel/sondrel.h"

#include <sqlite3.h>

#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/errors.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/record.h"
#include "log.h"
#include "ormatel/sqlite_ormatel.h"
#include "tavren/env_file.h"
#include "tavren/llm_anthropic.h"
#include "tavren/llm_openrouter.h"
#include "tavren/validation_gate.h"

namespace sondrel {

const core::json DEFAULT_PARAMS = {
    {"min_support", 5},
    {"min_correlation", 0.4},
    {"min_lift", 2.0},
    {"min_effect_size", 0.35},
    {"promotion_threshold", 10},
    {"decay_window", 90},
    {"semantic_multiplier", 3},
    {"direction_threshold", 1.5},
    {"confidence_full_at", 30},
    {"temporal_window_hours", 24},
};

namespace {

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// No Unicode letter but the ASCII capitals lowercases to a letter of "true"
// or "false", so an ASCII lowercase decides it.
std::string ascii_lower(std::string value) {
  for (char& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return value;
}

// The language-model switch: PHASE4B_ENABLED, or PHASE31_ENABLED when that is
// unset; on only for "true" in any case. A value that is neither "true" nor
// "false" (in any case) nor empty, such as "1" or "yes", reads as off as
// well, which its writer most likely did not mean: that is said once.
bool read_llm_switch() {
  const char* name = "PHASE4B_ENABLED";
  std::optional<std::string> value = env(name);
  if (!value) {
    name = "PHASE31_ENABLED";
    value = env(name);
  }
  if (!value) return false;
  const std::string word = ascii_lower(*value);
  if (word == "true") return true;
  if (word != "false" && !word.empty()) {
    core::log_warning(phase4_log(), std::string("tavren: ") + name + " is \"" + *value +
                                        "\", neither true nor false: the language-model descriptions stay off");
  }
  return false;
}

}  // namespace

LlmClients LlmClients::Default() {
  return {[](const std::string& model) { return std::make_unique<tavren::AnthropicClient>(model); },
          [](const std::string& model) { return std::make_unique<tavren::OpenRouterClient>(model); }};
}

Sondrel::Sondrel(std::filesystem::path tvn_dir, const core::json& params, LlmClients clients)
    : clients_(std::move(clients)) {
  if (!params.is_null() && !params.is_object()) throw core::wrong_kind("params", "a map or null", params);

  tvn_dir_ = std::move(tvn_dir);
  phase2_path_ = tvn_dir_ / "phase2";
  phase3_path_ = tvn_dir_ / "phase3";
  output_path_ = tvn_dir_ / "phase4";
  core::make_folders(output_path_);

  params_ = DEFAULT_PARAMS;
  if (params.is_object()) {
    for (const auto& [key, value] : params.items()) params_[key] = value;
  }

  phase4_log();
  // What no open may take (a FIFO, a folder, a link that leads nowhere, at
  // the path or beside it) is refused now; the store itself is opened by the
  // run, once its inputs have passed, so that a run refused on them writes
  // nothing to it.
  ormatel::SQLiteOrmatel::check_openable(db_path());
  gate_ = std::make_unique<tavren::ValidationGate>();

  tavren::load_env_file_once();

  llm_enabled_ = read_llm_switch();
  llm_model_ = env("PHASE4B_MODEL").value_or("anthropic/claude-sonnet-4.5");
}

Sondrel::~Sondrel() = default;

std::filesystem::path Sondrel::db_path() const { return output_path_ / "knowledge.db"; }

bool Sondrel::nothing_at_db_path() const {
  std::error_code ec;
  return std::filesystem::symlink_status(db_path(), ec).type() == std::filesystem::file_type::not_found;
}

ormatel::SQLiteOrmatel& Sondrel::kb() {
  if (!kb_) {
    if (closed_) throw core::DatabaseError(SQLITE_MISUSE, "Sondrel: the store is closed");
    kb_ = std::make_unique<ormatel::SQLiteOrmatel>(db_path());
  }
  return *kb_;
}

void Sondrel::close() {
  closed_ = true;
  if (kb_) kb_->close();
}

RunCountedError::RunCountedError(const std::string& failure, const std::filesystem::path& knowledge_base)
    : core::Error(failure + " (after the run was committed: " + knowledge_base.string() +
                  " holds it, so running phase 4 again would count it twice)") {}

}  // namespace sondrel
