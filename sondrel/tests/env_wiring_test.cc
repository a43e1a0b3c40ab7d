// Its own test binary: the environment file is loaded once per process, by
// the first engine, so this must be the first engine the process makes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/file_writer.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;

TEST(EnvFileWiring, FirstEngineReadsItsSettingsAfterLoadingTheFile) {
  const tavren_test::TempDir temp;
  const fs::path& dir = temp.path();
  const fs::path env_file = dir / "settings.env";
  core::write_file_atomic(env_file, "PHASE4B_ENABLED=true\nPHASE4B_MODEL=\"from/file\"\n");
  ::chmod(env_file.c_str(), 0600);

  ScopedEnv file("TAVREN_ENV_FILE", env_file.c_str());
  ScopedEnv enabled("PHASE4B_ENABLED", nullptr);
  ScopedEnv phase31("PHASE31_ENABLED", nullptr);
  ScopedEnv model("PHASE4B_MODEL", nullptr);
  {
    Sondrel engine(dir / "work");
    EXPECT_TRUE(engine._llm_enabled());
    EXPECT_EQ(engine._llm_model(), "from/file");
    engine.close();
  }
  // Once per process: a changed file is not read again.
  core::write_file_atomic(env_file, "PHASE4B_MODEL=other\n");
  ::chmod(env_file.c_str(), 0600);
  unsetenv("PHASE4B_MODEL");
  {
    Sondrel engine(dir / "work");
    EXPECT_EQ(engine._llm_model(), "anthropic/claude-sonnet-4.5");
    engine.close();
  }
}

}  // namespace
}  // namespace sondrel
