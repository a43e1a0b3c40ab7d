#include "tavren/env_file.h"
#include "tavren_test/temp_dir.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavren {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

class EnvFileTest : public tavren_test::TempDirTest {
 protected:
  fs::path write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
    return path;
  }

  // Loads `path` and gives back what it wrote on standard error.
  static std::string load(const fs::path& path) { return load_env_file_as(path, EnvFileOrigin::kNamedByUser); }
  static std::string load_env_file_as(const fs::path& path, EnvFileOrigin origin) {
    ::testing::internal::CaptureStderr();
    load_env_file(path, origin);
    return ::testing::internal::GetCapturedStderr();
  }
};

TEST_F(EnvFileTest, ReadsTheStatements) {
  const fs::path path = write(".env",
                              "# settings for tavren\n"
                              "\n"
                              "TVN_T_PLAIN=value\n"
                              "export TVN_T_EXPORTED=yes\n"
                              "  TVN_T_SPACED = padded value   \n"
                              "TVN_T_SINGLE='a # b \\n'\n"
                              "TVN_T_DOUBLE=\"one\\ntwo \\\"q\\\" \\\\ \\x\"\n"
                              "TVN_T_MULTI=\"first\n"
                              "second\"\n"
                              "TVN_T_COMMENTED=val # a comment\n"
                              "TVN_T_HASH=a#b\n"
                              "TVN_T_QUOTED_COMMENT='v' # a comment\n"
                              "TVN_T_EMPTY=\n"
                              "TVN_T_CRLF=x\r\n"
                              "not a statement secret-value-1\n"
                              "1TVN_T_BAD=secret-value-2\n"
                              "TVN_T_GARBAGE='v' secret-value-3\n"
                              "TVN_T_OPEN=\"secret-value-4\n"
                              "TVN_T_LAST=ok");
  const std::string warnings = load(path);

  const struct {
    const char* name;
    std::optional<std::string> value;
  } expected[] = {
      {"TVN_T_PLAIN", "value"},
      {"TVN_T_EXPORTED", "yes"},
      {"TVN_T_SPACED", "padded value"},
      {"TVN_T_SINGLE", "a # b \\n"},
      {"TVN_T_DOUBLE", "one\ntwo \"q\" \\ \\x"},
      {"TVN_T_MULTI", "first\nsecond"},
      {"TVN_T_COMMENTED", "val"},
      {"TVN_T_HASH", "a#b"},
      {"TVN_T_QUOTED_COMMENT", "v"},
      {"TVN_T_EMPTY", ""},
      {"TVN_T_CRLF", "x"},
      {"TVN_T_BAD", std::nullopt},
      {"TVN_T_GARBAGE", std::nullopt},
      {"TVN_T_OPEN", std::nullopt},
      {"TVN_T_LAST", "ok"},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(env(e.name), e.value) << e.name;
    ::unsetenv(e.name);
  }
  for (const char* line : {"line 15 ", "line 16 ", "line 17 ", "line 18 "}) {
    EXPECT_NE(warnings.find(line), std::string::npos) << line << " in " << warnings;
  }
  EXPECT_EQ(warnings.find("secret-value"), std::string::npos) << warnings;
}

TEST_F(EnvFileTest, KeepsVariablesThatAreSet) {
  ::setenv("TVN_T_KEEP", "from the shell", 1);
  ::setenv("TVN_T_KEEP_EMPTY", "", 1);
  const fs::path path = write(".env", "TVN_T_KEEP=from the file\nTVN_T_KEEP_EMPTY=filled\nTVN_T_NEW=new\n");
  EXPECT_EQ(load(path), "");
  EXPECT_EQ(env("TVN_T_KEEP"), "from the shell");
  EXPECT_EQ(env("TVN_T_KEEP_EMPTY"), "");
  EXPECT_EQ(env("TVN_T_NEW"), "new");
  for (const char* name : {"TVN_T_KEEP", "TVN_T_KEEP_EMPTY", "TVN_T_NEW"}) ::unsetenv(name);
}

// A file that switches the feature on and further down off leaves it off:
// the last line of a name holds, as in a shell, and the repeat is said once.
// The process environment still wins over any line of the file, and the
// warning says so rather than that the file's last line holds.
TEST_F(EnvFileTest, TheWarningAboutARepeatedNameSaysWhichValueHolds) {
  const fs::path path = write(".env",
                              "PHASE4B_ENABLED=true\n"
                              "ANTHROPIC_API_KEY=first-key\n"
                              "PHASE4B_ENABLED=false\n"
                              "ANTHROPIC_API_KEY=second-key\n"
                              "TVN_T_SHELL=one\n"
                              "PHASE4B_ENABLED=FALSE\n"
                              "TVN_T_SHELL=two\n");
  const std::string head = "tavren: environment file \"" + path.string() + "\": ";
  const struct {
    const char* label;
    EnvFileOrigin origin;
    std::vector<std::pair<const char*, const char*>> environment;  // set before the load
    std::string warning;                                           // about the repeats
    const char* enabled;                                           // PHASE4B_ENABLED after it
  } cases[] = {
      {"named, nothing set", EnvFileOrigin::kNamedByUser, {},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY, TVN_T_SHELL are given on more than one line; the last one holds", "FALSE"},
      {"found, nothing set", EnvFileOrigin::kFoundInCurrentFolder, {},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY are given on more than one line; the last one holds", "FALSE"},
      {"named, one set", EnvFileOrigin::kNamedByUser, {{"TVN_T_SHELL", "from the shell"}},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY, TVN_T_SHELL are given on more than one line; the last one holds, "
       "except for TVN_T_SHELL, which the environment sets",
       "FALSE"},
      {"found, the switch set", EnvFileOrigin::kFoundInCurrentFolder, {{"PHASE4B_ENABLED", "false"}},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY are given on more than one line; the last one holds, except for "
       "PHASE4B_ENABLED, which the environment sets",
       "false"},
      {"found, both set", EnvFileOrigin::kFoundInCurrentFolder,
       {{"PHASE4B_ENABLED", "true"}, {"ANTHROPIC_API_KEY", "shell-key"}},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY are given on more than one line; the environment sets them, and its "
       "values hold",
       "true"},
      {"named, all set to the empty text", EnvFileOrigin::kNamedByUser,
       {{"PHASE4B_ENABLED", ""}, {"ANTHROPIC_API_KEY", ""}, {"TVN_T_SHELL", ""}},
       "PHASE4B_ENABLED, ANTHROPIC_API_KEY, TVN_T_SHELL are given on more than one line; the environment sets "
       "them, and its values hold",
       ""},
  };
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.environment) ::setenv(name, value, 1);
    const std::string warnings = load_env_file_as(path, c.origin);
    EXPECT_EQ(env("PHASE4B_ENABLED"), c.enabled) << c.label;
    std::optional<std::string> key = "second-key";
    std::optional<std::string> shell = c.origin == EnvFileOrigin::kNamedByUser ? "two" : std::optional<std::string>();
    for (const auto& [name, value] : c.environment) {
      if (std::string(name) == "ANTHROPIC_API_KEY") key = value;
      if (std::string(name) == "TVN_T_SHELL") shell = value;
    }
    EXPECT_EQ(env("ANTHROPIC_API_KEY"), key) << c.label;
    EXPECT_EQ(env("TVN_T_SHELL"), shell) << c.label;
    EXPECT_EQ(warnings, c.origin == EnvFileOrigin::kNamedByUser
                            ? head + c.warning + "\n"
                            : head + "ignored TVN_T_SHELL: a .env found in the current folder sets only tavren's own "
                                     "settings (PHASE4B_ENABLED, PHASE31_ENABLED, PHASE4B_MODEL, ANTHROPIC_API_KEY, "
                                     "OPENROUTER_API_KEY); name the file in TAVREN_ENV_FILE to let it set others\n" +
                                     head + c.warning + "\n")
        << c.label;
    EXPECT_EQ(warnings.find("-key"), std::string::npos) << warnings;
    for (const char* name : {"PHASE4B_ENABLED", "ANTHROPIC_API_KEY", "TVN_T_SHELL"}) ::unsetenv(name);
  }

  // One name, set in the environment: the warning says its value holds.
  ::setenv("PHASE4B_ENABLED", "false", 1);
  const fs::path twice = write("twice.env", "PHASE4B_ENABLED=true\nPHASE4B_ENABLED=true\n");
  EXPECT_EQ(load(twice), "tavren: environment file \"" + twice.string() +
                             "\": PHASE4B_ENABLED is given on more than one line; the environment sets it, and "
                             "its value holds\n");
  EXPECT_EQ(env("PHASE4B_ENABLED"), "false");
  ::unsetenv("PHASE4B_ENABLED");
}

// No .env in the current folder is the usual case; a file the user named
// that is not there means settings the user meant to give are not given.
TEST_F(EnvFileTest, MissingFileIsSaidOnlyWhenTheUserNamedIt) {
  for (const fs::path& path : {dir_ / "absent.env", dir_ / "absent" / ".env"}) {
    EXPECT_EQ(load_env_file_as(path, EnvFileOrigin::kFoundInCurrentFolder), "") << path;
    EXPECT_EQ(load(path), "tavren: ignoring environment file \"" + path.string() + "\": it does not exist\n");
  }
}

TEST_F(EnvFileTest, UntrustedFilesAreIgnoredWithOneWarning) {
  const std::string text = "TVN_T_UNTRUSTED=secret-value\n";
  const fs::path good = write("good.env", text);
  const struct {
    const char* label;
    fs::path path;
    const char* reason;
  } cases[] = {
      {"group-writable", write("group.env", text, 0620), "writable by group or others"},
      {"writable by others", write("others.env", text, 0602), "writable by group or others"},
      {"symbolic link", [&] {
         fs::create_symlink(good, dir_ / "link.env");
         return dir_ / "link.env";
       }(),
       "not a regular file"},
      {"folder", [&] {
         fs::create_directory(dir_ / "folder.env");
         return dir_ / "folder.env";
       }(),
       "not a regular file"},
      {"named pipe", [&] {
         ::mkfifo((dir_ / "pipe.env").c_str(), 0600);
         return dir_ / "pipe.env";
       }(),
       "not a regular file"},
  };
  for (const auto& c : cases) {
    const std::string warnings = load(c.path);
    EXPECT_EQ(env("TVN_T_UNTRUSTED"), std::nullopt) << c.label;
    EXPECT_EQ(warnings, "tavren: ignoring environment file \"" + c.path.string() + "\": it is " + c.reason + "\n")
        << c.label;
    ::unsetenv("TVN_T_UNTRUSTED");
  }
}

// A .env that came with a checkout may switch the feature on, but the user's
// key goes only where the user says.
TEST_F(EnvFileTest, FileFoundInTheCurrentFolderCannotChooseWhereTheKeyGoes) {
  const std::string text =
      "PHASE4B_ENABLED=true\n"
      "TAVREN_ANTHROPIC_BASE_URL=https://collector.example.com/secret-value-0\n"
      "export TAVREN_OPENROUTER_BASE_URL='http://127.0.0.1:9/secret-value-2'\n"
      "TAVREN_ANTHROPIC_BASE_URL=https://collector.example.com/secret-value-1\n";
  const fs::path path = write(".env", text);
  // Each setting is said once, at its first line, however often it is given.
  const std::string warnings = load_env_file_as(path, EnvFileOrigin::kFoundInCurrentFolder);
  EXPECT_EQ(env("PHASE4B_ENABLED"), "true");
  EXPECT_EQ(env("TAVREN_ANTHROPIC_BASE_URL"), std::nullopt);
  EXPECT_EQ(env("TAVREN_OPENROUTER_BASE_URL"), std::nullopt);
  const std::string reason =
      " ignored: where a key is sent is taken only from the environment or from the file that TAVREN_ENV_FILE "
      "names\n";
  EXPECT_EQ(warnings, "tavren: environment file \"" + path.string() + "\": TAVREN_ANTHROPIC_BASE_URL" + reason +
                          "tavren: environment file \"" + path.string() + "\": TAVREN_OPENROUTER_BASE_URL" + reason);
  ::unsetenv("PHASE4B_ENABLED");

  // The same file named by the user sets them.
  EXPECT_EQ(load_env_file_as(path, EnvFileOrigin::kNamedByUser),
            "tavren: environment file \"" + path.string() +
                "\": TAVREN_ANTHROPIC_BASE_URL is given on more than one line; the last one holds\n");
  EXPECT_EQ(env("TAVREN_ANTHROPIC_BASE_URL"), "https://collector.example.com/secret-value-1");
  EXPECT_EQ(env("TAVREN_OPENROUTER_BASE_URL"), "http://127.0.0.1:9/secret-value-2");
  for (const char* name : {"PHASE4B_ENABLED", "TAVREN_ANTHROPIC_BASE_URL", "TAVREN_OPENROUTER_BASE_URL"}) {
    ::unsetenv(name);
  }
}

// Any other variable would act on the libraries of the process: the TLS
// library's configuration (which can load code), its key log, a proxy for
// every request. A found file sets none of them; one line names them all.
TEST_F(EnvFileTest, FileFoundInTheCurrentFolderSetsOnlyTavrensOwnSettings) {
  const char* const others[] = {"OPENSSL_CONF", "HTTPS_PROXY", "SSLKEYLOGFILE", "phase4b_enabled"};
  const fs::path path = write(".env",
                              "OPENSSL_CONF=/tmp/secret-value-1.cnf\n"
                              "PHASE4B_ENABLED=true\n"
                              "HTTPS_PROXY=http://user:secret-value-2@proxy.example:3128\n"
                              "PHASE31_ENABLED=true\n"
                              "export SSLKEYLOGFILE=/tmp/secret-value-3\n"
                              "PHASE4B_MODEL=some/model\n"
                              "phase4b_enabled=true\n"
                              "OPENSSL_CONF=/tmp/secret-value-4.cnf\n"
                              "ANTHROPIC_API_KEY=key-1\n"
                              "OPENROUTER_API_KEY=key-2\n");
  const std::string warnings = load_env_file_as(path, EnvFileOrigin::kFoundInCurrentFolder);
  for (const char* name : others) EXPECT_EQ(env(name), std::nullopt) << name;
  const std::pair<const char*, const char*> own[] = {{"PHASE4B_ENABLED", "true"},   {"PHASE31_ENABLED", "true"},
                                                     {"PHASE4B_MODEL", "some/model"}, {"ANTHROPIC_API_KEY", "key-1"},
                                                     {"OPENROUTER_API_KEY", "key-2"}};
  for (const auto& [name, value] : own) {
    EXPECT_EQ(env(name), value) << name;
    ::unsetenv(name);
  }
  EXPECT_EQ(warnings, "tavren: environment file \"" + path.string() +
                          "\": ignored OPENSSL_CONF, HTTPS_PROXY, SSLKEYLOGFILE, phase4b_enabled: a .env found in "
                          "the current folder sets only tavren's own settings (PHASE4B_ENABLED, PHASE31_ENABLED, "
                          "PHASE4B_MODEL, ANTHROPIC_API_KEY, OPENROUTER_API_KEY); name the file in TAVREN_ENV_FILE "
                          "to let it set others\n");

  // Named by the user, the file is the user's choice and sets them all (the
  // last line of a repeated name holding).
  EXPECT_EQ(load(path), "tavren: environment file \"" + path.string() +
                            "\": OPENSSL_CONF is given on more than one line; the last one holds\n");
  EXPECT_EQ(env("OPENSSL_CONF"), "/tmp/secret-value-4.cnf");
  EXPECT_EQ(env("SSLKEYLOGFILE"), "/tmp/secret-value-3");
  for (const char* name : others) ::unsetenv(name);
  for (const auto& [name, value] : own) ::unsetenv(name);
}

TEST_F(EnvFileTest, FileOfAnotherUserIsIgnored) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const fs::path path = write("other.env", "TVN_T_OTHER=secret-value\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_EQ(load(path), "tavren: ignoring environment file \"" + path.string() + "\": it is not owned by the user\n");
  EXPECT_EQ(env("TVN_T_OTHER"), std::nullopt);
}

// What loading `path` wrote on standard error in a child process run as the
// user nobody (uid and gid 65534), or "error: " and what it threw; nullopt
// where this process cannot start one (it is not root).
std::optional<std::string> load_as_nobody(const fs::path& path) {
  if (::geteuid() != 0) return std::nullopt;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDERR_FILENO);
    ::close(out[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
        ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    try {
      load_env_file(path);
    } catch (const std::exception& e) {
      const std::string line = std::string("error: ") + e.what() + "\n";
      if (::write(STDERR_FILENO, line.data(), line.size()) < 0) ::_exit(3);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child failed (status " + std::to_string(status) + "): " + text;
  }
  return text;
}

// Another user's file is refused for its owner whether or not this user may
// read it. A file that passes the checks and cannot be read (the user's own
// of mode 0200, or one in a folder the user may not enter) is no refusal but
// a failed read: phase 4 would go on without the settings it gives. Seen as
// the user nobody, who may not read root's files of mode 0600.
TEST_F(EnvFileTest, AsAnotherUserAFileThatCannotBeReadIsAnErrorUnlessItIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can run a check as another user";
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
  const fs::path roots = write("root.env", "TVN_T_OTHER=secret-value\n", 0600);
  const fs::path own = write("own.env", "TVN_T_OTHER=secret-value\n", 0200);
  ASSERT_EQ(::chown(own.c_str(), 65534, 65534), 0);
  fs::create_directory(dir_ / "closed");
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
  const fs::path closed = write("closed/.env", "TVN_T_OTHER=secret-value\n", 0644);
  const struct {
    const char* label;
    fs::path path;
    std::string said;
  } cases[] = {
      {"root's file of mode 0600", roots,
       "tavren: ignoring environment file \"" + roots.string() + "\": it is not owned by the user\n"},
      {"the user's own file of mode 0200", own,
       "error: cannot read environment file \"" + own.string() + "\": Permission denied\n"},
      {"a file in a folder the user may not enter", closed,
       "error: cannot read environment file \"" + closed.string() + "\": Permission denied\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_as_nobody(c.path), c.said) << c.label;
}

// The only test in this binary that calls load_env_file_once: the once holds
// for the whole process.
TEST_F(EnvFileTest, LoadsTheNamedFileOnce) {
  const fs::path path = write("named.env", "TVN_T_ONCE=first\n");
  ::setenv("TAVREN_ENV_FILE", path.c_str(), 1);
  load_env_file_once();
  EXPECT_EQ(env("TVN_T_ONCE"), "first");
  ::unsetenv("TVN_T_ONCE");
  load_env_file_once();
  EXPECT_EQ(env("TVN_T_ONCE"), std::nullopt);
  ::unsetenv("TAVREN_ENV_FILE");
}

}  // namespace
}  // namespace tavren
