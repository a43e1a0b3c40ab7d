// The deviations that a project's users have accepted as its new normal, kept
// by hand in <tvn_dir>/accepted_deviations.json: a JSON list of maps, each with
// the texts `family` and `metric` and, optionally, the texts `commit`,
// `from_commit`, `to_commit`, `since`, `until` and `expires_at` that narrow or
// end the acceptance (null and "" stand for an absent key; other keys are kept
// and ignored). `since`, `until` and `expires_at` are dates ("2024-06-30") or
// UTC times ("2024-07-01T00:00:00Z", seconds with up to six decimals allowed).
// The object reads the file once per phase-5 run, in cleanup_expired, and
// answers the run's questions from that read; the run's commit decides
// whether the expired entries leave the file. One thread per object.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_group.h"
#include "core/json.h"

namespace tavren::accepted {

class AcceptedDeviations {
 public:
  // Reads nothing yet: a missing or broken file is met by the calls.
  explicit AcceptedDeviations(const std::filesystem::path& tvn_dir);

  AcceptedDeviations(const AcceptedDeviations&) = delete;
  AcceptedDeviations& operator=(const AcceptedDeviations&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // True when some entry names this family and metric and every constraint it
  // carries holds: `commit` equals `commit_sha`; `from_commit` and
  // `commit_sha` are both in `commit_list` and the first place of
  // `from_commit` is not after the first place of `commit_sha`; `to_commit`
  // likewise the other way round; `since` <= `event_date` <= `until`, with
  // `event_date` non-empty, a date-only `until` covering its whole day. An
  // event date in the forms above is compared as the time it names; one in
  // another form (an offset, say) as text. An event time that is null is
  // passed as the empty text. Answers from the entries that the last
  // cleanup_expired kept, or, before the first one, from the file as it is
  // then (read once and kept, its entries that accept nothing told as
  // cleanup_expired tells them).
  bool is_accepted_in_context(std::string_view family, std::string_view metric, std::string_view commit_sha = "",
                              std::string_view event_date = "", std::span<const std::string> commit_list = {});

  // Reads the file afresh and finds the entries whose `expires_at` is not
  // after the clock's time (core::now(); a date stands for its first
  // instant), giving their number; from then on they count as gone. When an
  // entry went, the file without them (indented) joins `group`, written and
  // prepared, to take its name with the group's other files or not at all:
  // a link at its place is followed and the file it names keeps its mode
  // (core::FileWriter::Target::kFileItNames). A rewrite that cannot even be
  // prepared (a folder that may not be written, a full disk) is told at
  // once, each expired entry as one that no longer counts but stays in the
  // file, and costs the run nothing. Each kept entry that names a family, or
  // a metric of its family, that no signal carries (workdir::SIGNAL_METRICS)
  // accepts nothing: it stays, and is told by a warning that names the file,
  // its number there and its family/metric. Every line is a warning of the
  // logger "tavren.accepted" (core/log.h: standard error). Where the rewrite
  // joined the group, its lines wait for settle_cleanup: each removed entry
  // is told only once the group has committed, and the entries that accept
  // nothing after them. Expiry is by time alone. Errors as load(); the file
  // is then left as it was and nothing joins the group.
  std::size_t cleanup_expired(core::FileGroup& group);

  // Tells what the last cleanup_expired held back for its group: when it
  // `committed`, each removed entry ("removed expired entry ..."), then the
  // entries that accept nothing; when the group failed or was dropped (the
  // file as it was), only the latter. A second call tells nothing.
  void settle_cleanup(bool committed);

  // cleanup_expired on a group of its own, committed at once and settled:
  // for a caller that writes nothing else. A commit that fails is told as a
  // rewrite that cannot be prepared.
  std::size_t cleanup_expired();

  // The file's entries, checked; an empty list when there is no file. Throws
  // std::system_error when it cannot be read, core::ParseError when it is not
  // JSON, core::TypeError or core::KeyError naming the file and the entry when
  // its shape is wrong or a time is not in one of the forms above.
  core::json load() const;

 private:
  std::filesystem::path path_;
  // The entries the questions are answered from; empty until first read.
  std::optional<core::json> entries_;
  // What cleanup_expired left for settle_cleanup: the expired entries as its
  // lines name them, and the lines about entries that accept nothing.
  std::vector<std::string> held_expired_;
  std::vector<std::string> held_unknown_;
};

}  // namespace tavren::accepted
