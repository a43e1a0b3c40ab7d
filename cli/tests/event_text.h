// Event files written by hand for the robustness tests: each observed after
// every generated event (2025), so that it is judged against a full window.
#pragma once

#include <string>

namespace tavren_test {

// An event of `family` and source `type`; `id` empty leaves event_id out.
// `body` holds the keys after observed_at.
inline std::string event_text(const std::string& id, const std::string& family, const std::string& type,
                              const std::string& body) {
  std::string text = "{";
  if (!id.empty()) text += R"("event_id": ")" + id + R"(", )";
  text += R"("source_family": ")" + family + R"(", "source_type": ")" + type + R"(", )";
  text += R"("observed_at": "2025-01-01T00:00:00Z", )" + body + "}";
  return text;
}

// A commit with `payload`, and `rest` (", key: value...") after it.
inline std::string commit_text(const std::string& id, const std::string& payload, const std::string& rest = "") {
  return event_text(id, "version_control", "git", R"("payload": )" + payload + rest);
}

inline std::string ci_run_text(const std::string& id, const std::string& payload) {
  return event_text(id, "ci", "github_actions", R"("payload": )" + payload);
}

// 120 paths, each after a comma: far more than any generated commit touches,
// so that the commit's files_touched is the strongest change of its metric
// and reaches the advisory with all its paths.
inline std::string many_paths() {
  std::string paths;
  for (int i = 0; i < 120; ++i) paths += R"(, "src/many/f)" + std::to_string(i) + R"(.py")";
  return paths;
}

}  // namespace tavren_test
