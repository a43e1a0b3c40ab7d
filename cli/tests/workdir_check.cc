/*
 * Reads a work directory's phase folders and its SQLite knowledge base into plain values, so a
 * test can take them before and after a run and compare them. output_files and changed_files
 * compare the bytes of output files. kb_rows and lost_rows compare the store, with an integrity
 * check and the rows of its four tables. leftovers and truncated_outputs, joined by
 * unsound_outputs, look at one directory alone for dot-named files, JSON that does not parse whole
 * and an unsound store. The remaining helpers read standard error for sanitizer marks, split text
 * into lines and generate events.
 */
#include "workdir_check.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <exception>
#include <sstream>

#include "core/file_read.h"
#include "core/json.h"
#include "generator.h"

namespace tavren_test {

namespace fs = std::filesystem;

namespace {

// SQLite makes and removes these beside the store during its own work, so comparing them would
// report changes that no phase made.
bool is_store_side_file(const std::string& name) {
  return name == "knowledge.db-wal" || name == "knowledge.db-shm" || name == "knowledge.db-journal";
}

}  // namespace

// Keys are "folder/name". A folder that does not exist gives an empty map, and subfolders are
// skipped because they are not regular files.
Files output_files(const fs::path& dir, const std::string& folder) {
  Files files;
  if (!fs::is_directory(dir / folder)) return files;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir / folder)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_regular_file() || is_store_side_file(name)) continue;
    files[folder + "/" + name] = core::read_file(entry.path());
  }
  return files;
}

Files output_files(const Files& files, const std::string& folder) {
  Files kept;
  for (const auto& [name, bytes] : files) {
    // A prefix test, with the slash included: folder "phase4" keeps "phase4/a.json" but not
    // "phase45/a.json".
    if (name.rfind(folder + "/", 0) == 0) kept.emplace(name, bytes);
  }
  return kept;
}

Files output_files(const fs::path& dir) {
  Files files;
  // Every key carries its folder, so files of one folder cannot overwrite those of another.
  for (const std::string& folder : kPhaseFolders) files.merge(output_files(dir, folder));
  return files;
}

// Reports what is gone or changed from `before`, then what is new in `after`. Equal maps give an
// empty list.
std::vector<std::string> changed_files(const Files& before, const Files& after) {
  std::vector<std::string> changed;
  for (const auto& [name, bytes] : before) {
    const auto now = after.find(name);
    if (now == after.end()) {
      changed.push_back(name + " is gone");
    } else if (now->second != bytes) {
      changed.push_back(name + " changed");
    }
  }
  for (const auto& [name, bytes] : after) {
    if (!before.count(name)) changed.push_back(name + " is new");
  }
  return changed;
}

namespace {

// Whether a read-only connection to `db` may read it. A process killed in
// the middle of a write of the WAL's index leaves an index that the next
// connection has to rebuild from the -wal file, which only a connection that
// may write does; the next tavren phase 4 does so as it opens the store.
bool readable_read_only(const fs::path& db) {
  sqlite3* conn = nullptr;
  bool readable = sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
                  sqlite3_exec(conn, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr) == SQLITE_OK;
  // Any failure other than the two recovery codes still counts as readable: kb_rows then opens
  // read-only and reports that failure itself.
  if (!readable) {
    const int code = sqlite3_extended_errcode(conn);
    readable = code != SQLITE_READONLY_RECOVERY && code != SQLITE_READONLY_CANTINIT;
  }
  sqlite3_close(conn);
  return readable;
}

}  // namespace

KbRows kb_rows(const fs::path& db) {
  KbRows out;
  sqlite3* conn = nullptr;
  // Opens read-write only when the WAL index must be rebuilt; otherwise the check leaves the file
  // untouched.
  const int flags = readable_read_only(db) ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (sqlite3_open_v2(db.c_str(), &conn, flags, nullptr) != SQLITE_OK) {
    out.integrity = std::string("cannot open: ") + sqlite3_errmsg(conn);
    sqlite3_close(conn);
    return out;
  }
  // Joins each row's columns with "|" and writes NULL as "NULL". A statement that cannot be
  // prepared, such as one naming a missing table, adds its error to `integrity`, which then no
  // longer reads "ok".
  auto each_row = [&](const std::string& sql, auto take) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      out.integrity += std::string(sql + ": ") + sqlite3_errmsg(conn);
      return;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      take(row);
    }
    sqlite3_finalize(stmt);
  };
  // A sound database yields the single row "ok"; several problem rows are concatenated without a
  // separator.
  each_row("PRAGMA integrity_check", [&](const std::string& row) { out.integrity += row; });
  for (const char* table : {"patterns", "knowledge", "pattern_signals", "pattern_history"}) {
    each_row(std::string("SELECT * FROM ") + table, [&](const std::string& row) { out.rows[table].insert(row); });
  }
  each_row("SELECT pattern_id FROM patterns", [&](const std::string& id) { out.pattern_ids.insert(id); });
  sqlite3_close(conn);
  return out;
}

std::vector<std::string> lost_rows(const KbRows& before, const KbRows& after) {
  std::vector<std::string> problems;
  if (after.integrity != "ok") problems.push_back("knowledge base not sound: " + after.integrity);
  // Patterns are matched by id alone, so a pattern row whose columns change still counts as kept.
  for (const std::string& id : before.pattern_ids) {
    if (!after.pattern_ids.count(id)) problems.push_back("pattern " + id + " lost");
  }
  // Knowledge Artifacts, signal links and history entries never change once
  // written.
  for (const char* table : {"knowledge", "pattern_signals", "pattern_history"}) {
    const auto was = before.rows.find(table);
    // A table absent before has no rows to lose.
    if (was == before.rows.end()) continue;
    const auto now = after.rows.find(table);
    for (const std::string& row : was->second) {
      if (now == after.rows.end() || !now->second.count(row)) {
        problems.push_back(std::string(table) + " row lost: " + row);
      }
    }
  }
  return problems;
}

std::vector<std::string> leftovers(const fs::path& dir) {
  std::vector<std::string> problems;
  for (const std::string& folder : kPhaseFolders) {
    if (!fs::is_directory(dir / folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / folder)) {
      const std::string name = entry.path().filename().string();
      // A name beginning with '.' is counted as a file that a phase left behind.
      if (name.front() == '.') problems.push_back(folder + "/" + name + " left behind");
    }
  }
  return problems;
}

std::vector<std::string> unsound_outputs(const fs::path& dir) {
  std::vector<std::string> problems = leftovers(dir);
  for (std::string& problem : truncated_outputs(dir)) problems.push_back(std::move(problem));
  return problems;
}

std::vector<std::string> truncated_outputs(const fs::path& dir) {
  std::vector<std::string> problems;
  for (const std::string& folder : kPhaseFolders) {
    if (!fs::is_directory(dir / folder)) continue;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir / folder)) {
      const std::string name = entry.path().filename().string();
      // Dot-named files are skipped here because leftovers reports them.
      if (entry.path().extension() != ".json" || name.front() == '.') continue;
      try {
        // Read and checked whole, built not at all.
        static const core::JsonFilter kNothing;
        // Built once on first use and shared by every later call.
        static const core::JsonFilter kListOfNothing{{}, &kNothing};
        core::parse_json(core::read_file(entry.path()), entry.path().string(), &kListOfNothing);
      } catch (const std::exception& e) {
        problems.push_back(folder + "/" + name + " is not whole: " + e.what());
      }
    }
  }
  // A directory without a store has nothing to check here.
  if (fs::exists(dir / "phase4" / "knowledge.db")) {
    const KbRows rows = kb_rows(dir / "phase4" / "knowledge.db");
    if (rows.integrity != "ok") problems.push_back("knowledge base not sound: " + rows.integrity);
  }
  return problems;
}

std::vector<std::string> sanitizer_reports(const std::string& err) {
  std::vector<std::string> found;
  // Gives one entry per mark found, not one per occurrence.
  for (const char* mark : {"Sanitizer", "runtime error:", "stack-overflow"}) {
    if (err.find(mark) != std::string::npos) found.push_back(std::string("standard error holds \"") + mark + "\"");
  }
  return found;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  // getline drops each newline, so "a\nb\n" gives two lines and "" gives none.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void generate_events(const fs::path& dir, int commits, unsigned seed) {
  gen::Options options;
  options.commits = commits;
  options.seed = seed;
  // Only the commit count and the seed are set; every other generator option keeps its default.
  gen::generate_workdir(dir, options);
}

}  // namespace tavren_test
