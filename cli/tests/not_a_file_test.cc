// The built `tavren` on a work directory where one input that it opens by
// path is something other than a regular file: a FIFO (which a plain open
// waits on for ever), a character device (/dev/zero, which never ends), a
// folder, or for the knowledge base a link that leads nowhere (where SQLite
// would make a new one). The command ends at once with exit code 1 and one
// error line that names the path and what is there, and the files of the
// earlier runs stay as they were. An environment file of that kind is only
// passed over, with a warning, as is one that the user named and that is
// not there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "shared_workdir.h"
#include "workdir_check.h"

namespace tavren_test {
namespace {

namespace fs = std::filesystem;

// Only a guard against a command that blocks: a hang meets it, a run on a
// loaded machine never does.
ChildOptions hang_guard() {
  ChildOptions options;
  options.time_limit = std::chrono::seconds(60);
  return options;
}

TEST(NotAFile, AnInputThatIsNoFileEndsItsCommandAtOnce) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  core::write_file_atomic(dir / "accepted_deviations.json", "[]");
  const fs::path previous = base / "before.json";
  fs::copy_file(dir / "phase5" / "advisory.json", previous);
  const Files before = output_files(dir);

  const std::function<void(const fs::path&)> fifo = [](const fs::path& p) {
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  };
  const std::function<void(const fs::path&)> dev_zero = [](const fs::path& p) { fs::create_symlink("/dev/zero", p); };
  const std::function<void(const fs::path&)> folder = [](const fs::path& p) { fs::create_directory(p); };
  // A link that leads nowhere, into a folder where a file could be made.
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directory(elsewhere);
  const std::function<void(const fs::path&)> dangling = [&](const fs::path& p) {
    fs::create_symlink(elsewhere / "kb.db", p);
  };
  const fs::path db = dir / "phase4" / "knowledge.db";
  const std::string db_error = "tavren: error: cannot open database '" + db.string() + "': it is ";
  const std::vector<std::string> verify = {"verify", dir.string(), "--previous", previous.string()};
  const struct {
    std::vector<std::string> args;
    fs::path input;
    std::function<void(const fs::path&)> make;
    std::string error;  // the whole line
  } cases[] = {
      // Phase 5 looks before it opens the store, which reads a missing one as
      // empty; phase 4 opens it, creating a missing one.
      {{"phase5", dir.string()}, db, fifo, "tavren: error: " + db.string() + " is a FIFO, not a regular file"},
      {{"phase5", dir.string()}, db, dev_zero,
       "tavren: error: " + db.string() + " is a character device, not a regular file"},
      {{"phase4", dir.string()}, db, fifo, db_error + "a FIFO, not a regular file"},
      {{"phase4", dir.string()}, db, dangling,
       db_error + "a link to '" + (elsewhere / "kb.db").string() + "', which does not exist"},
      {{"phase3", dir.string()}, dir / "phase2" / "git_signals.json", fifo,
       "tavren: error: " + (dir / "phase2" / "git_signals.json").string() + " is a FIFO, not a regular file"},
      {{"phase4", dir.string()}, dir / "phase2" / "ci_signals.json", dev_zero,
       "tavren: error: " + (dir / "phase2" / "ci_signals.json").string() +
           " is a character device, not a regular file"},
      {{"phase4", dir.string()}, dir / "phase3" / "explanations.json", fifo,
       "tavren: error: " + (dir / "phase3" / "explanations.json").string() + " is a FIFO, not a regular file"},
      {{"phase5", dir.string()}, dir / "phase3" / "explanations.json", dev_zero,
       "tavren: error: " + (dir / "phase3" / "explanations.json").string() +
           " is a character device, not a regular file"},
      {{"phase5", dir.string()}, dir / "accepted_deviations.json", fifo,
       "tavren: error: " + (dir / "accepted_deviations.json").string() + " is a FIFO, not a regular file"},
      {verify, previous, fifo, "tavren: error: " + previous.string() + " is a FIFO, not a regular file"},
      {verify, previous, dev_zero,
       "tavren: error: " + previous.string() + " is a character device, not a regular file"},
      {verify, previous, folder, "tavren: error: " + previous.string() + " is a folder, not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " on " + c.error);
    const fs::path kept = c.input.string() + ".kept";
    fs::rename(c.input, kept);
    c.make(c.input);
    const Outcome o = run_tavren(c.args, base / "scratch", hang_guard());
    fs::remove(c.input);
    fs::rename(kept, c.input);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{c.error}) << o.err;
    for (const std::string& problem : sanitizer_reports(o.err)) ADD_FAILURE() << problem;
    // verify runs phase 5 before it reads the earlier advisory.
    const Files after = output_files(dir);
    for (const std::string& change : changed_files(c.args[0] == "verify" ? output_files(before, "phase4") : before,
                                                   c.args[0] == "verify" ? output_files(after, "phase4") : after)) {
      ADD_FAILURE() << change;
    }
  }
  // Where the link led, nothing was made.
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // The environment file is the user's setting, not an input of the run: one
  // that is no file, or is not there, is passed over with a warning.
  const fs::path env_file = base / "settings.env";
  fifo(env_file);
  const struct {
    fs::path path;
    std::string warning;
  } env_cases[] = {
      {env_file, "tavren: ignoring environment file \"" + env_file.string() + "\": it is not a regular file"},
      {base / "missing.env",
       "tavren: ignoring environment file \"" + (base / "missing.env").string() + "\": it does not exist"},
  };
  for (const auto& c : env_cases) {
    SCOPED_TRACE(c.path.string());
    ASSERT_EQ(::setenv("TAVREN_ENV_FILE", c.path.c_str(), 1), 0);
    const Outcome o = run_tavren({"phase4", dir.string()}, base / "scratch", hang_guard());
    ::unsetenv("TAVREN_ENV_FILE");
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 0) << o.err;
    const std::vector<std::string> err = lines_of(o.err);
    ASSERT_EQ(err.size(), 2u) << o.err;
    EXPECT_EQ(err[0], c.warning);
    EXPECT_EQ(err[1].rfind("phase 4: ", 0), 0u) << err[1];
  }
}

// A phase's output folder that is a file, or a link that leads nowhere, ends
// the phase with one line naming it and what is there; nothing is made where
// the link leads, and every other file stays as it was.
TEST(NotAFile, AnOutputFolderThatIsNoFolderIsNamed) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directory(elsewhere);
  for (const char* phase : {"phase2", "phase3", "phase4", "phase5"}) {
    const fs::path folder = dir / phase;
    const fs::path kept = base / (std::string(phase) + ".kept");
    fs::rename(folder, kept);
    const Files before = output_files(dir);
    const struct {
      std::function<void()> make;
      std::string what;
    } cases[] = {
        {[&] { core::write_file_atomic(folder, "x"); }, "a file, not a folder"},
        {[&] { fs::create_symlink(elsewhere / phase, folder); },
         "a link to '" + (elsewhere / phase).string() + "', which does not exist"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(phase) + " " + c.what);
      c.make();
      const Outcome o = run_tavren({phase, dir.string()}, base / "scratch", hang_guard());
      fs::remove(folder);
      ASSERT_FALSE(o.timed_out);
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + folder.string() + " is " + c.what});
      for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
    }
    fs::rename(kept, folder);
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// `run` writes into the folders of phases 2 to 5: one it could not write into
// (a file, a link that leads nowhere or a FIFO in its place, a folder this
// user may not write), or a name of phase 5's files that it could not replace
// (a folder there), stops the run before phase 2 starts, with one line that
// names it, and nothing in the work directory changes: no phase has written,
// and phase 4 has counted nothing. (Each folder is checked alike; the cases
// take phase 5's, which phase 5 alone would meet after phase 4 has counted
// the run, and phase 4's, which phase 4 would meet after phases 2 and 3 have
// written.)
TEST(NotAFile, RunChecksEveryFolderItWritesBeforeItStarts) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  // A new commit, so that every phase would write something new.
  core::write_file_atomic(dir / "events" / "zz1.json",
                          R"({"event_id": "late", "source_family": "version_control", "source_type": "git", )"
                          R"("observed_at": "2030-01-01T00:00:00Z", "payload": {"commit_hash": "f00d", )"
                          R"("files": ["a", "b", "c"]}})");
  const Files before = output_files(dir);
  const fs::path phase4 = dir / "phase4";
  const fs::path phase5 = dir / "phase5";
  const fs::path elsewhere = base / "elsewhere";
  fs::create_directory(elsewhere);
  const struct {
    fs::path folder;
    std::function<void(const fs::path& kept)> make;  // in place of the folder
    std::string error;                               // after "tavren: error: "
    bool as_the_user = false;                        // without the privilege to override permissions
  } cases[] = {
      {phase4, [&](const fs::path&) { core::write_file_atomic(phase4, "x"); },
       phase4.string() + " is a file, not a folder"},
      {phase5, [&](const fs::path&) { fs::create_symlink(elsewhere / "phase5", phase5); },
       phase5.string() + " is a link to '" + (elsewhere / "phase5").string() + "', which does not exist"},
      {phase5, [&](const fs::path&) { ASSERT_EQ(::mkfifo(phase5.c_str(), 0600), 0); },
       phase5.string() + " is a FIFO, not a folder"},
      {phase5,
       [&](const fs::path& kept) {
         fs::copy(kept, phase5, fs::copy_options::recursive);
         fs::permissions(phase5, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "cannot write in " + phase5.string() + ": Permission denied", true},
      {phase5,
       [&](const fs::path& kept) {
         fs::copy(kept, phase5, fs::copy_options::recursive);
         fs::remove(phase5 / "evidence.json");
         fs::create_directories(phase5 / "evidence.json" / "inner");
       },
       "cannot replace " + (phase5 / "evidence.json").string() + ": Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    if (c.as_the_user && !read_only_folders_hold(base / "scratch")) continue;
    const fs::path kept = base / "kept";
    fs::rename(c.folder, kept);
    c.make(kept);
    ChildOptions options = hang_guard();
    options.obey_permissions = c.as_the_user;
    const Outcome o = run_tavren({"run", dir.string()}, base / "scratch", options);
    if (fs::is_directory(fs::symlink_status(c.folder))) fs::permissions(c.folder, fs::perms::owner_all);
    fs::remove_all(c.folder);
    fs::rename(kept, c.folder);
    ASSERT_FALSE(o.timed_out);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: " + c.error}) << o.err;
    EXPECT_EQ(o.out, "");
    for (const std::string& change : changed_files(before, output_files(dir))) ADD_FAILURE() << change;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

// SQLite follows no link at the WAL or its index beside the knowledge base,
// also one to a file that exists: phases 4 and 5 name it rather than say
// "unable to open database file", and the file it leads to stays as it was.
TEST(NotAFile, AWalOrItsIndexThatIsALinkIsNamed) {
  const CaseFolder case_folder;
  const fs::path& base = case_folder.path();
  const fs::path dir = base / "work";
  ASSERT_NO_FATAL_FAILURE(copy_of_first_run(dir, 30, 3));
  const Files before = output_files(dir);
  const fs::path target = base / "elsewhere";
  core::write_file_atomic(target, "");
  const fs::path db = dir / "phase4" / "knowledge.db";
  for (const char* side : {"-wal", "-shm"}) {
    const fs::path link = db.string() + side;
    // What the earlier runs left there is put back after.
    const fs::path kept = base / (std::string("kept") + side);
    const bool was_there = fs::exists(link);
    if (was_there) fs::rename(link, kept);
    fs::create_symlink(target, link);
    for (const char* phase : {"phase4", "phase5"}) {
      SCOPED_TRACE(std::string(phase) + " with " + side);
      const Outcome o = run_tavren({phase, dir.string()}, base / "scratch", hang_guard());
      ASSERT_FALSE(o.timed_out);
      EXPECT_EQ(o.code, 1);
      EXPECT_EQ(lines_of(o.err), std::vector<std::string>{"tavren: error: cannot open database '" + db.string() +
                                                          "': " + link.string() + " is a link to '" +
                                                          target.string() +
                                                          "', which SQLite does not follow beside a database"})
          << o.err;
      Files want = before;
      want.erase(fs::path("phase4/knowledge.db").string() + side);
      for (const std::string& change : changed_files(want, output_files(dir))) ADD_FAILURE() << change;
    }
    fs::remove(link);
    if (was_there) fs::rename(kept, link);
  }
  EXPECT_EQ(core::read_file(target), "");
}

}  // namespace
}  // namespace tavren_test
