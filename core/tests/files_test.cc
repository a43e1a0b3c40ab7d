#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "core/file_group.h"
#include "core/file_read.h"
#include "core/file_writer.h"
#include "core/folders.h"
#include "core/log.h"
#include "tavren_test/temp_dir.h"

namespace fs = std::filesystem;

namespace core {
namespace {

// The shared folder gives its permissions back before removing itself.
using FilesTest = tavren_test::TempDirTest;

TEST_F(FilesTest, WriteReplacesWholeAndReadsBack) {
  fs::path p = dir_ / "out.json";
  write_file_atomic(p, "first");
  write_file_atomic(p, "[]");
  EXPECT_EQ(read_file(p), "[]");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);  // no temp left
}

TEST_F(FilesTest, FailedWriteKeepsOldFile) {
  fs::path p = dir_ / "out.json";
  write_file_atomic(p, "old content");
  if (::geteuid() == 0) {
    // root ignores folder permissions: make the rename fail instead, by a folder at a new target.
    fs::create_directories(dir_ / "taken" / "x");
    EXPECT_THROW(write_file_atomic(dir_ / "taken", "new"), std::system_error);
  } else {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(write_file_atomic(p, "new content"), std::system_error);
    fs::permissions(dir_, fs::perms::owner_all);
  }
  EXPECT_EQ(read_file(p), "old content");
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

// prepare() fails on what would fail commit() but for the rename, with the
// target untouched and nothing left behind; once it has succeeded, commit()
// only renames.
TEST_F(FilesTest, PrepareRefusesAFolderTargetBeforeCommit) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    FileWriter::use_unnamed_files(unnamed);
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "summary.json" / "inner");
    {
      FileWriter writer(dir_ / "summary.json");
      writer.append("{}");
      try {
        writer.prepare();
        ADD_FAILURE() << "no error for a folder at the target";
      } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()), "cannot replace " + (dir_ / "summary.json").string() + ": Is a directory");
      }
      EXPECT_THROW(writer.commit(), std::system_error);
    }
    EXPECT_TRUE(fs::is_directory(dir_ / "summary.json" / "inner"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

    write_file_atomic(dir_ / "out.json", "old");
    {
      FileWriter prepared(dir_ / "out.json");
      prepared.append("new");
      prepared.prepare();
      prepared.prepare();
      EXPECT_EQ(read_file(dir_ / "out.json"), "old");
      EXPECT_THROW(prepared.append("more"), std::system_error);
      prepared.commit();
    }
    EXPECT_EQ(read_file(dir_ / "out.json"), "new");
    {
      FileWriter dropped(dir_ / "out.json");
      dropped.append("dropped");
      dropped.prepare();
    }
    EXPECT_EQ(read_file(dir_ / "out.json"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
  FileWriter::use_unnamed_files(true);
}

TEST_F(FilesTest, PlantedLinkIsReplacedNotFollowed) {
  fs::path victim = dir_ / "victim";
  write_file_atomic(victim, "keep");
  fs::create_symlink(victim, dir_ / "out.json");
  write_file_atomic(dir_ / "out.json", "new");
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(fs::is_symlink(dir_ / "out.json"));
  EXPECT_EQ(read_file(dir_ / "out.json"), "new");
}

// A user's own file, linked from elsewhere and protected: the link stays, the
// file it names is replaced beside itself and keeps its permission bits.
TEST_F(FilesTest, FileItNamesFollowsLinksAndKeepsTheMode) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    FileWriter::use_unnamed_files(unnamed);
    for (mode_t mode : {0640, 0444, 0600}) {
      fs::remove_all(dir_);
      fs::create_directories(dir_ / "shared");
      fs::create_directories(dir_ / "work");
      const fs::path target = dir_ / "shared" / "list.json";
      write_file_atomic(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), mode), 0);
      // A link to a link, the first one relative.
      fs::create_symlink("../shared/list.json", dir_ / "work" / "middle.json");
      fs::create_symlink(dir_ / "work" / "middle.json", dir_ / "work" / "list.json");

      FileWriter writer(dir_ / "work" / "list.json", FileWriter::Target::kFileItNames);
      EXPECT_EQ(writer.path(), fs::canonical(target));
      writer.append("new");
      writer.commit();

      EXPECT_TRUE(fs::is_symlink(dir_ / "work" / "list.json"));
      EXPECT_TRUE(fs::is_symlink(dir_ / "work" / "middle.json"));
      EXPECT_EQ(read_file(target), "new");
      struct stat st;
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "shared"), fs::directory_iterator()), 1);
      EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "work"), fs::directory_iterator()), 2);
    }
  }
  FileWriter::use_unnamed_files(true);

  // Nothing there yet: written as a plain new file under the umask.
  write_file_atomic(dir_ / "fresh.json", "[]", FileWriter::Target::kFileItNames);
  EXPECT_EQ(read_file(dir_ / "fresh.json"), "[]");
  // A link that leads nowhere is not followed to create its target.
  fs::create_symlink(dir_ / "missing" / "x.json", dir_ / "dangling.json");
  write_file_atomic(dir_ / "dangling.json", "[]", FileWriter::Target::kFileItNames);
  EXPECT_FALSE(fs::is_symlink(dir_ / "dangling.json"));
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

// Whatever lies at an input path, the answer comes at once (a FIFO without
// a writer, or /dev/zero, would otherwise block or stream the reader), and
// the same from the look before opening and from the readers.
TEST_F(FilesTest, InputFilesMustBeRegularFiles) {
  write_file_atomic(dir_ / "file.json", "[1]");
  fs::create_directories(dir_ / "folder.json");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (dir_ / "sock.json").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sock_path.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  fs::create_symlink(dir_ / "file.json", dir_ / "link.json");
  fs::create_symlink(dir_ / "fifo.json", dir_ / "fifo-link.json");
  fs::create_symlink(dir_ / "nowhere.json", dir_ / "dangling.json");

  const struct {
    fs::path path;
    const char* kind;  // "": a regular file; null: nothing there
  } cases[] = {
      {dir_ / "file.json", ""},
      {dir_ / "link.json", ""},
      {dir_ / "missing.json", nullptr},
      {dir_ / "dangling.json", nullptr},
      {dir_ / "file.json" / "below", nullptr},
      {dir_ / "folder.json", "a folder"},
      {dir_ / "fifo.json", "a FIFO"},
      {dir_ / "fifo-link.json", "a FIFO"},
      {dir_ / "sock.json", "a socket"},
      {"/dev/zero", "a character device"},
  };
  for (const auto& c : cases) {
    const std::string label = c.path.string();
    if (c.kind == nullptr) {
      EXPECT_FALSE(regular_file_at(c.path)) << label;
      try {
        read_file(c.path);
        ADD_FAILURE() << label << ": read";
      } catch (const std::system_error& e) {
        EXPECT_EQ(dynamic_cast<const NotRegularFileError*>(&e), nullptr) << label;
        EXPECT_NE(std::string(e.what()).find(label), std::string::npos) << e.what();
      }
      continue;
    }
    if (*c.kind == '\0') {
      EXPECT_TRUE(regular_file_at(c.path)) << label;
      EXPECT_EQ(read_file(c.path), "[1]") << label;
      continue;
    }
    const std::string message = label + " is " + c.kind + ", not a regular file";
    const std::errc code = std::string(c.kind) == "a folder" ? std::errc::is_a_directory : std::errc::invalid_argument;
    for (const auto& attempt : std::initializer_list<std::function<void()>>{
             [&] { regular_file_at(c.path); }, [&] { read_file(c.path); }, [&] { FileReader reader(c.path); }}) {
      try {
        attempt();
        ADD_FAILURE() << label << ": accepted";
      } catch (const NotRegularFileError& e) {
        EXPECT_EQ(e.what(), message);
        EXPECT_EQ(e.code(), code) << label;
        EXPECT_STREQ(e.kind(), c.kind);
      }
    }
  }
  ::close(sock);

  // A reader that refuses links takes the file only by its own name.
  {
    FileReader reader(dir_ / "file.json", FileReader::Links::kRefused);
    char first = 0;
    EXPECT_EQ(reader.read(&first, 1), 1u);
    EXPECT_EQ(first, '[');
  }
  try {
    FileReader reader(dir_ / "link.json", FileReader::Links::kRefused);
    ADD_FAILURE() << "a link taken";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::too_many_symbolic_link_levels);
  }
}

// An output folder is made with whatever is missing above it; a name on the
// way that something other than a folder holds is named with what is there,
// and nothing is made beyond it. The check made before writing says the same
// and makes nothing; the look for a folder names what is there instead.
TEST_F(FilesTest, FoldersAreMadeOrTheNameInTheWayIsSaid) {
  write_file_atomic(dir_ / "file", "x");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directories(dir_ / "folder");
  fs::create_symlink(dir_ / "folder", dir_ / "to-folder");
  fs::create_symlink("nowhere", dir_ / "dangling");
  const struct {
    fs::path path;
    fs::path in_the_way;  // empty: the folder is made
    std::string what;
  } cases[] = {
      {dir_ / "new", {}, ""},
      {dir_ / "a" / "b" / "c", {}, ""},
      {dir_ / "folder", {}, ""},
      {dir_ / "to-folder" / "below", {}, ""},
      {dir_ / "file", dir_ / "file", "a file, not a folder"},
      {dir_ / "file" / "below", dir_ / "file", "a file, not a folder"},
      {dir_ / "fifo", dir_ / "fifo", "a FIFO, not a folder"},
      {dir_ / "dangling", dir_ / "dangling", "a link to 'nowhere', which does not exist"},
      {dir_ / "dangling" / "below", dir_ / "dangling", "a link to 'nowhere', which does not exist"},
  };
  for (const auto& c : cases) {
    if (c.in_the_way.empty()) {
      const bool there = fs::is_directory(c.path);
      EXPECT_EQ(folder_at(c.path), there) << c.path;
      check_writable_folder(c.path);
      EXPECT_EQ(fs::is_directory(c.path), there) << c.path;
      make_folders(c.path);
      EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
      EXPECT_TRUE(folder_at(c.path)) << c.path;
      continue;
    }
    std::vector<std::function<void()>> attempts = {[&] { make_folders(c.path); },
                                                   [&] { check_writable_folder(c.path); }};
    if (c.in_the_way == c.path) attempts.push_back([&] { folder_at(c.path); });
    for (const auto& attempt : attempts) {
      try {
        attempt();
        ADD_FAILURE() << c.path << ": taken";
      } catch (const NotAFolderError& e) {
        EXPECT_EQ(e.what(), c.in_the_way.string() + " is " + c.what);
        EXPECT_EQ(e.code(), std::errc::not_a_directory);
      }
    }
  }
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));

  // Any other failure names the folder asked for.
  fs::permissions(dir_ / "folder", fs::perms::owner_read | fs::perms::owner_exec);
  if (::access((dir_ / "folder").c_str(), W_OK) != 0) {
    const struct {
      std::function<void()> attempt;
      std::string what;
    } refused[] = {
        {[&] { make_folders(dir_ / "folder" / "x" / "y"); },
         "cannot make the folder " + (dir_ / "folder" / "x" / "y").string()},
        {[&] { check_writable_folder(dir_ / "folder" / "x" / "y"); },
         "cannot make the folder " + (dir_ / "folder" / "x" / "y").string()},
        {[&] { check_writable_folder(dir_ / "folder"); }, "cannot write in " + (dir_ / "folder").string()},
    };
    for (const auto& r : refused) {
      try {
        r.attempt();
        ADD_FAILURE() << r.what << ": taken in a folder that may not be written";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::permission_denied);
        EXPECT_EQ(std::string(e.what()), r.what + ": Permission denied");
      }
    }
  }
  fs::permissions(dir_ / "folder", fs::perms::owner_all);
}

TEST_F(FilesTest, WriterCommitsPiecesWithTheUmaskMode) {
  for (bool unnamed : {true, false}) {
    FileWriter::use_unnamed_files(unnamed);
    fs::path p = dir_ / (unnamed ? "a.json" : "b.json");
    const mode_t old_mask = ::umask(027);
    {
      FileWriter w(p);
      w.append("[1,");
      w.append("");
      w.append("2]");
      EXPECT_FALSE(fs::exists(p));
      w.commit();
    }
    ::umask(old_mask);
    EXPECT_EQ(read_file(p), "[1,2]");
    struct stat st;
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The named form reads the umask once per process: it was 022 or so then.
    if (unnamed) {
      EXPECT_EQ(st.st_mode & 0777, 0640u);
    }
    {
      FileWriter abandoned(p);
      abandoned.append("never committed");
    }
    EXPECT_EQ(read_file(p), "[1,2]");
  }
  FileWriter::use_unnamed_files(true);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
}

// A child process writes a large file and is killed before it commits: the
// folder keeps the old file and, once the next process has looked, nothing else.
TEST_F(FilesTest, KilledWriterLeavesNothingBehind) {
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary file" : "named temporary file");
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    const fs::path target = dir_ / "explanations.json";
    write_file_atomic(target, "old");
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      FileWriter::use_unnamed_files(unnamed);
      FileWriter w(target);
      const std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 48; ++i) w.append(chunk);
      (void)!::write(ready[1], "w", 1);
      for (;;) ::pause();  // killed before it commits
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);

    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names.size(), unnamed ? 1u : 2u);
    // A live writer's file is left alone.
    write_file_atomic(dir_ / "other.json", "x");
    remove_stale_temporaries(dir_);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), unnamed ? 2 : 3);

    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    // The next process to write here clears it.
    remove_stale_temporaries(dir_);
    names.clear();
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"explanations.json", "other.json"}));
    EXPECT_EQ(read_file(target), "old");
  }
}

// Files that belong together (an advisory and its texts) are all replaced or
// none is: a child that may write files of at most 1,000 bytes, as on a full
// disk, writes a small first file and a large second one.
TEST_F(FilesTest, FilesThatBelongTogetherAreReplacedAllOrNone) {
  const fs::path a = dir_ / "advisory.json", b = dir_ / "summary.txt";
  write_file_atomic(a, "old a");
  write_file_atomic(b, "old b");
  const std::string small(100, 's'), large(5000, 'l');
  for (bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed temporary files" : "named temporary files");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{1000, 1000};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      FileWriter::use_unnamed_files(unnamed);
      try {
        FileGroup group;
        group.add(a, small);
        group.add(b, large);
        group.commit();
      } catch (const std::system_error& e) {
        ::_exit(e.code() == std::errc::file_too_large ? 0 : 1);
      }
      ::_exit(2);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another error, 2: no error, 3: no limit";
    EXPECT_EQ(read_file(a), "old a");
    EXPECT_EQ(read_file(b), "old b");
    remove_stale_temporaries(dir_);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
  FileGroup group;
  group.add(a, small);
  group.add(b, large);
  group.commit();
  EXPECT_EQ(read_file(a), small);
  EXPECT_EQ(read_file(b), large);
}

// A name refused part-way through the renames (the folder changed since the
// files were prepared) puts back every file replaced before it: each step
// refused in turn, whichever way the replaced files are kept (swapped where
// the file system can, else linked, else copied, else moved aside), leaves
// every target as it was, with its permission bits and owner (the one that
// had no file still has none), and nothing beside them; the error names the
// target refused. Between any two steps every target that had a file has
// one, but for the one moved aside until its new file takes the name. A
// refused way of keeping that has another after it is no failure. Once
// nothing is refused, every target has its new bytes and nothing is left.
TEST_F(FilesTest, ARefusedNamePutsBackEveryFileReplacedBeforeIt) {
  const char* const names[] = {"advisory.json", "evidence.json", "summary.txt", "chat.txt"};
  const char* const held[] = {"advisory.json", "summary.txt", "chat.txt"};
  struct Undo {
    ~Undo() { detail::commit_seam() = {}; }
  } undo;
  // The earlier files: evidence.json has none, chat.txt is a link to a file
  // elsewhere, which a target's link is replaced, not followed; the others
  // have bits of their own and, where the test may give it, another owner.
  auto earlier = [&] {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    for (const char* name : {"advisory.json", "summary.txt", "elsewhere"}) {
      write_file_atomic(dir_ / name, std::string("old ") + name);
    }
    fs::permissions(dir_ / "advisory.json", fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(dir_ / "summary.txt", fs::perms::owner_all | fs::perms::others_read);
    if (::geteuid() == 0) ASSERT_EQ(::chown((dir_ / "advisory.json").c_str(), 65534, 65534), 0);
    fs::create_symlink("elsewhere", dir_ / "chat.txt");
  };
  // Each name's bytes (a link's target); with `owners` also a file's bits
  // and owner.
  auto listing = [&](bool owners) {
    std::map<std::string, std::string> now;
    for (const auto& e : fs::directory_iterator(dir_)) {
      struct stat st;
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0);
      now[e.path().filename().string()] =
          e.is_symlink() ? "-> " + fs::read_symlink(e.path()).string()
                         : read_file(e.path()) + (owners ? " mode " + std::to_string(st.st_mode & 07777) + " uid " +
                                                               std::to_string(st.st_uid)
                                                         : "");
    }
    return now;
  };
  earlier();
  const std::map<std::string, std::string> before = listing(true);
  std::vector<std::string> news;
  for (const char* name : names) news.push_back(std::string("new ") + name + std::string(3000, '.'));
  std::vector<std::pair<fs::path, std::string_view>> files;
  std::map<std::string, std::string> after = {{"elsewhere", "old elsewhere"}};
  for (std::size_t k = 0; k < news.size(); ++k) {
    files.emplace_back(dir_ / names[k], news[k]);
    after[names[k]] = news[k];
  }

  using Step = detail::CommitSeam::Step;
  for (const detail::Keeping first :
       {detail::Keeping::kSwap, detail::Keeping::kLink, detail::Keeping::kCopy, detail::Keeping::kMoveAside}) {
    SCOPED_TRACE("kept by way " + std::to_string(static_cast<int>(first)));
    detail::commit_seam().first_way = first;
    int failures = 0;
    for (int refused = 0;; ++refused) {
      SCOPED_TRACE("step " + std::to_string(refused) + " refused");
      ASSERT_NO_FATAL_FAILURE(earlier());
      int steps = 0;
      std::set<fs::path> aside;  // moved aside, waiting for their new files
      detail::commit_seam().before_each_step = [&](Step step, const fs::path& target) {
        if (step == Step::kRemoveKept) return 0;
        for (const char* name : held) {
          if (aside.count(dir_ / name) != 0) continue;
          EXPECT_TRUE(fs::exists(fs::symlink_status(dir_ / name))) << name << " missing before step " << steps;
        }
        const bool refuse = steps++ == refused;
        if (!refuse && step == Step::kMoveAside) aside.insert(target);
        if (!refuse && step == Step::kRename) aside.erase(target);
        return refuse ? EPERM : 0;
      };
      try {
        FileGroup group;
        for (const auto& [path, bytes] : files) group.add(path, bytes);
        group.commit();
        EXPECT_EQ(listing(false), after);
      } catch (const std::system_error& e) {
        ++failures;
        EXPECT_EQ(e.code(), std::errc::operation_not_permitted);
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("cannot replace " + dir_.string() + "/", 0), 0u) << what;
        EXPECT_EQ(what.substr(what.size() - 25), ": Operation not permitted") << what;
        EXPECT_EQ(listing(true), before);
      }
      if (steps <= refused) break;  // nothing was refused: every step seen
    }
    // One refusal for each file at least.
    EXPECT_GE(failures, 4);
  }
}

// The ways of keeping a replaced file, tried in turn for each file of a
// group: a swap, which a file system that has none refuses for the whole
// group (EINVAL); a link, which the system refuses for another user's file
// (EPERM); a copy, which a file this user may not read, a full disk, a quota
// or a file-size limit refuses; a move aside. A refusal that is no lack of
// the way (a swap refused for the name) fails at once, and so does a move
// aside refused, saying that the keeping failed. Whatever happens, both
// files are new or both old, and nothing stays beside them.
TEST_F(FilesTest, ReplacedFilesAreKeptByTheFirstWayThatCanBeTaken) {
  using Step = detail::CommitSeam::Step;
  struct Undo {
    ~Undo() { detail::commit_seam() = {}; }
  } undo;
  const std::map<Step, const char*> kName = {{Step::kSwap, "swap"},          {Step::kLink, "link"},
                                             {Step::kCopy, "copy"},          {Step::kMoveAside, "aside"},
                                             {Step::kRename, "rename"},      {Step::kRemoveKept, "remove"}};
  const struct {
    std::map<Step, int> refused;
    std::string steps;  // each step and the file it serves
    std::string error;  // "" when the files are replaced
  } cases[] = {
      {{}, "swap a, swap b, remove a, remove b", ""},
      {{{Step::kSwap, EINVAL}}, "swap a, link a, rename a, link b, rename b, remove a, remove b", ""},
      {{{Step::kSwap, EINVAL}, {Step::kLink, EPERM}},
       "swap a, link a, copy a, rename a, link b, copy b, rename b, remove a, remove b", ""},
      {{{Step::kLink, EPERM}, {Step::kCopy, EACCES}, {Step::kSwap, ENOSYS}},
       "swap a, link a, copy a, aside a, rename a, link b, copy b, aside b, rename b, remove a, remove b", ""},
      {{{Step::kSwap, EOPNOTSUPP}, {Step::kLink, EXDEV}, {Step::kCopy, ENOSPC}},
       "swap a, link a, copy a, aside a, rename a, link b, copy b, aside b, rename b, remove a, remove b", ""},
      {{{Step::kSwap, EINVAL}, {Step::kLink, EPERM}, {Step::kCopy, EDQUOT}, {Step::kMoveAside, EACCES}},
       "swap a, link a, copy a, aside a",
       "cannot replace DIR/a: cannot keep the file it replaces (moving it aside failed): Permission denied"},
      {{{Step::kSwap, EPERM}}, "swap a", "cannot replace DIR/a: Operation not permitted"},
      {{{Step::kSwap, EINVAL}, {Step::kRename, EBUSY}}, "swap a, link a, rename a",
       "cannot replace DIR/a: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file_atomic(dir_ / "a", "old a");
    write_file_atomic(dir_ / "b", "old b");
    std::string steps;
    detail::commit_seam().before_each_step = [&](Step step, const fs::path& path) {
      std::string name = path.filename().string();
      if (step == Step::kRemoveKept) name = name.substr(1, 1);  // ".a.tmp.PID.XXXXXX"
      steps += (steps.empty() ? "" : ", ") + std::string(kName.at(step)) + " " + name;
      const auto refusal = c.refused.find(step);
      return refusal != c.refused.end() ? refusal->second : 0;
    };
    std::string error;
    try {
      FileGroup group;
      group.add(dir_ / "a", "new a");
      group.add(dir_ / "b", "new b");
      group.commit();
    } catch (const std::system_error& e) {
      error = e.what();
      const std::size_t at = error.find(dir_.string());
      if (at != std::string::npos) error.replace(at, dir_.string().size(), "DIR");
    }
    EXPECT_EQ(steps, c.steps);
    EXPECT_EQ(error, c.error);
    const char* age = c.error.empty() ? "new " : "old ";
    EXPECT_EQ(read_file(dir_ / "a"), age + std::string("a"));
    EXPECT_EQ(read_file(dir_ / "b"), age + std::string("b"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2);
  }
}

// A kept file that cannot be removed once every file has its name leaves the
// commit whole: one warning line names the hidden file and says who removes
// it, and the file is there, of the pattern the next writer removes.
TEST_F(FilesTest, AKeptFileThatCannotBeRemovedIsSaidInOneLine) {
  using Step = detail::CommitSeam::Step;
  struct Undo {
    ~Undo() { detail::commit_seam() = {}; }
  } undo;
  std::ostringstream seen;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(seen);
  sink->set_pattern("%v");
  spdlog::logger& log = named_logger("tavren.files");
  log.sinks().push_back(sink);
  struct Unsink {
    spdlog::logger& log;
    ~Unsink() { log.sinks().pop_back(); }
  } unsink{log};

  write_file_atomic(dir_ / "a", "old a");
  write_file_atomic(dir_ / "b", "old b");
  std::string kept;
  detail::commit_seam().before_each_step = [&](Step step, const fs::path& path) {
    if (step != Step::kRemoveKept || path.filename().string().rfind(".b.tmp.", 0) != 0) return 0;
    kept = path.string();
    return EACCES;
  };
  FileGroup group;
  group.add(dir_ / "a", "new a");
  group.add(dir_ / "b", "new b");
  group.commit();
  EXPECT_EQ(read_file(dir_ / "a"), "new a");
  EXPECT_EQ(read_file(dir_ / "b"), "new b");
  ASSERT_FALSE(kept.empty());
  EXPECT_EQ(read_file(kept), "old b");
  EXPECT_EQ(seen.str(), "tavren: left " + kept + " behind, the earlier b, which could not be removed (Permission " +
                            "denied); the next command that writes in " + dir_.string() + " removes it\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 3);
}

// check_replaceable refuses what a rename onto the name refuses, and only
// that: a folder there, or in a sticky folder another user's file, when this
// process owns neither it nor the folder and may not act for any owner
// (CAP_FOWNER). Each case is held against the rename itself.
TEST_F(FilesTest, ReplaceableAsTheRenameDecides) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  constexpr uid_t kOther = 65534;
  // CAP_FOWNER in or out of this thread's effective set (it stays permitted).
  auto act_for_any_owner = [](bool on) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
    const auto bit = 1u << CAP_FOWNER;
    data[0].effective = on ? data[0].effective | bit : data[0].effective & ~bit;
    ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
  };
  const struct {
    const char* name;
    bool sticky;
    uid_t folder_owner;
    std::optional<uid_t> file_owner;  // nothing there without one
    bool privileged;
    int refused;  // errno, 0 when replaced
  } cases[] = {
      {"another user's file in another user's sticky folder", true, kOther, kOther, false, EPERM},
      {"the same, acting for any owner", true, kOther, kOther, true, 0},
      {"the same in a folder that is not sticky", false, kOther, kOther, false, 0},
      {"an own file in another user's sticky folder", true, kOther, uid_t{0}, false, 0},
      {"another user's file in an own sticky folder", true, uid_t{0}, kOther, false, 0},
      {"nothing at the name", true, kOther, std::nullopt, false, 0},
  };
  for (std::size_t k = 0; k < std::size(cases); ++k) {
    const auto& c = cases[k];
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / std::to_string(k);
    const fs::path target = folder / "chat.txt";
    fs::create_directories(folder);
    if (c.file_owner) {
      write_file_atomic(target, "theirs");
      ASSERT_EQ(::chown(target.c_str(), *c.file_owner, *c.file_owner), 0);
    }
    write_file_atomic(folder / "new", "ours");
    ASSERT_EQ(::chown(folder.c_str(), c.folder_owner, c.folder_owner), 0);
    fs::permissions(folder, c.sticky ? fs::perms::all | fs::perms::sticky_bit : fs::perms::all);
    ASSERT_NO_FATAL_FAILURE(act_for_any_owner(c.privileged));
    int checked = 0;
    try {
      check_replaceable(target);
    } catch (const std::system_error& e) {
      checked = e.code().value();
      EXPECT_EQ(std::string(e.what()), "cannot replace " + target.string() +
                                           ": it belongs to another user, in the sticky folder " + folder.string() +
                                           " of another user: Operation not permitted");
    }
    const int renamed = ::rename((folder / "new").c_str(), target.c_str()) == 0 ? 0 : errno;
    ASSERT_NO_FATAL_FAILURE(act_for_any_owner(true));
    EXPECT_EQ(checked, c.refused);
    EXPECT_EQ(renamed, c.refused);
  }
  // A folder at the name, whoever may replace what.
  fs::create_directories(dir_ / "folder" / "chat.txt");
  try {
    check_replaceable(dir_ / "folder" / "chat.txt");
    ADD_FAILURE() << "a folder passed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), "cannot replace " + (dir_ / "folder" / "chat.txt").string() + ": Is a directory");
  }
}

// What a group's file will read as before it has its name: by any path that
// leads to that name (the folder by another way, a link at the last name, a
// link to such a link), where no file was before too, and by no other (a
// hard link to the file the name holds now is that file, which stays). Each
// is held against the read after the commit.
TEST_F(FilesTest, AGroupTellsWhatAPathWillRead) {
  const fs::path out = dir_ / "out";
  fs::create_directories(out);
  write_file_atomic(out / "a.json", "old a");
  fs::create_directory_symlink("out", dir_ / "via");
  fs::create_directories(dir_ / "links");
  fs::create_symlink("../out/a.json", dir_ / "links" / "to_a");
  fs::create_symlink("to_a", dir_ / "links" / "to_to_a");
  fs::create_symlink("../via/b.json", dir_ / "links" / "to_b");
  fs::create_hard_link(out / "a.json", dir_ / "hard");
  FileGroup group;
  group.add(out / "a.json", "new a");
  group.add(out / "b.json", "new b");
  const struct {
    fs::path path;
    std::optional<std::string> reads;
  } cases[] = {
      {out / "a.json", "new a"},
      {dir_ / "via" / "." / "a.json", "new a"},
      {dir_ / "links" / "to_to_a", "new a"},
      {dir_ / "links" / "to_b", "new b"},
      {dir_ / "links" / ".." / "out" / "b.json", "new b"},
      {dir_ / "hard", std::nullopt},
      {out / "c.json", std::nullopt},
      {out, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(group.bytes_at(c.path), c.reads) << c.path;
  EXPECT_EQ(read_file(out / "a.json"), "old a");
  EXPECT_FALSE(fs::exists(out / "b.json"));
  group.commit();
  EXPECT_TRUE(group.empty());
  for (const auto& c : cases) {
    if (c.reads) EXPECT_EQ(read_file(c.path), *c.reads) << c.path;
  }
  EXPECT_EQ(read_file(dir_ / "hard"), "old a");
}

TEST_F(FilesTest, TemporaryFilesOfOthersStay) {
  // Only names of our exact pattern whose process is gone are removed.
  const std::string dead = std::to_string(0x7ffffff0);
  const std::set<std::string> kept = {".a.json.tmp.1.abcdef", ".a.json.tmp." + dead + ".abc",
                                      "a.json.tmp." + dead + ".abcdef", ".a.json.tmp.x" + dead + ".abcdef"};
  for (const std::string& name : kept) write_file_atomic(dir_ / name, "keep");
  write_file_atomic(dir_ / (".a.json.tmp." + dead + ".abcdef"), "stale");
  // What a commit kept of a link or a FIFO planted at its target goes too.
  fs::create_symlink("elsewhere", dir_ / (".b.json.tmp." + dead + ".abcdef"));
  ASSERT_EQ(::mkfifo((dir_ / (".c.json.tmp." + dead + ".abcdef")).c_str(), 0644), 0);
  write_file_atomic(dir_ / "a.json", "new");
  remove_stale_temporaries(dir_);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
  std::set<std::string> expected = kept;
  expected.insert("a.json");
  EXPECT_EQ(names, expected);
}

// A listing gives every entry; a folder that is not there is nothing to the
// caller that says so and an error naming it to any other, and so is a file
// in its place. (A read that fails midway is injected by the driver's tests.)
TEST_F(FilesTest, AListingThatCannotBeMadeNamesItsFolder) {
  write_file_atomic(dir_ / "a.json", "a");
  std::set<std::string> names;
  {
    FolderListing listing(dir_);
    EXPECT_GE(listing.fd(), 0);
    while (const dirent* entry = listing.next()) names.insert(entry->d_name);
  }
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "a.json"}));

  const struct {
    fs::path folder;
    std::initializer_list<int> absent;
    std::string error;  // "" when the listing is empty
  } cases[] = {
      {dir_ / "gone", {ENOENT}, ""},
      {dir_ / "a.json", {ENOENT, ENOTDIR}, ""},
      {dir_ / "gone", {}, "cannot list " + (dir_ / "gone").string() + ": No such file or directory"},
      {dir_ / "a.json", {ENOENT}, "cannot list " + (dir_ / "a.json").string() + ": Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string() + " " + c.error);
    try {
      FolderListing listing(c.folder, c.absent);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(listing.fd(), -1);
      EXPECT_EQ(listing.next(), nullptr);
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Nothing to clean up where there is no folder.
  EXPECT_NO_THROW(remove_stale_temporaries(dir_ / "gone"));
}

TEST_F(FilesTest, CompleteReadDoesNotGrowTheText) {
  const std::string bytes(1 << 20, 'z');
  write_file_atomic(dir_ / "big", bytes);
  const std::string back = read_file(dir_ / "big");
  EXPECT_EQ(back, bytes);
  EXPECT_LT(back.capacity(), bytes.size() + 4096);
}

TEST_F(FilesTest, ReadIntoReplacesTheTextInTheSameMemory) {
  const std::string large(1 << 20, 'L');
  write_file_atomic(dir_ / "large", large);
  write_file_atomic(dir_ / "small", "[1]");
  write_file_atomic(dir_ / "empty", "");
  std::string data;
  read_file_into(dir_ / "large", data);
  EXPECT_EQ(data, large);
  const char* memory = data.data();
  read_file_into(dir_ / "small", data);
  EXPECT_EQ(data, "[1]");
  read_file_into(dir_ / "empty", data);
  EXPECT_EQ(data, "");
  read_file_into(dir_ / "large", data);
  EXPECT_EQ(data, large);
  EXPECT_EQ(data.data(), memory);
  // A failed read leaves no earlier file's text behind.
  fs::create_directories(dir_ / "folder");
  EXPECT_THROW(read_file_into(dir_ / "folder", data), std::system_error);
  EXPECT_EQ(data, "");
  EXPECT_THROW(read_file_into(dir_ / "missing", data), std::system_error);
  EXPECT_EQ(data, "");
}

}  // namespace
}  // namespace core
