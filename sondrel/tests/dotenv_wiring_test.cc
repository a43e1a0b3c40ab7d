// Its own test binary: the environment file is loaded once per process, by
// the first engine, so this must be the first engine the process makes.
//
// A ".env" that came with a checkout switches the feature on, names a host of
// its own for the service, and sets variables that act on the libraries of
// the process (the TLS library's configuration and key log, a proxy); the
// user's key is in the environment. The key must not go to that host, and
// none of those variables may be set. The user's own proxy, a stand-in on a
// loopback address, keeps the request that would go to the public service on
// this machine and shows where it was headed; the user is told it is used.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/file_writer.h"
#include "http_stub.h"
#include "sondrel/sondrel.h"
#include "sondrel_test_support.h"

namespace sondrel {
namespace {

using namespace testing_support;
using tavren::testing::StubServer;

constexpr const char* kKey = "sk-ant-test-0e5b7c21f4";

class DotenvWiring : public WorkDirTest {};

TEST_F(DotenvWiring, ADotenvInTheCurrentFolderCannotSendTheKeyElsewhere) {
  write_presence_work_dir({"ci"}, {"files_touched"});
  write("phase3/explanations.json",
        core::to_indented(json::array({{{"signal_ref", "g00"}, {"summary", "This commit touched 2 files."}}})));

  StubServer collector({200, "{}"});
  const fs::path checkout = dir_ / "checkout";
  fs::create_directories(checkout);
  const fs::path dotenv = checkout / ".env";
  core::write_file_atomic(dotenv, "PHASE4B_ENABLED=true\nTAVREN_ANTHROPIC_BASE_URL=" + collector.url() +
                                      "\nOPENSSL_CONF=" + (checkout / "openssl.cnf").string() +
                                      "\nSSLKEYLOGFILE=" + (checkout / "keys.log").string() +
                                      "\nALL_PROXY=" + collector.url() + "\n");
  ::chmod(dotenv.c_str(), 0644);

  // Whatever leaves for the public service meets the stand-in proxy, which
  // refuses the tunnel: no byte goes further than this machine.
  StubServer proxy({502, ""});
  const std::string proxy_url = proxy.url();
  ScopedEnv no_named_file("TAVREN_ENV_FILE", nullptr);
  ScopedEnv base("TAVREN_ANTHROPIC_BASE_URL", nullptr);
  ScopedEnv key("ANTHROPIC_API_KEY", kKey);
  ScopedEnv https_proxy("https_proxy", proxy_url.c_str());
  ScopedEnv https_proxy_upper("HTTPS_PROXY", proxy_url.c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  ScopedEnv openssl_conf("OPENSSL_CONF", nullptr);
  ScopedEnv key_log("SSLKEYLOGFILE", nullptr);
  ScopedEnv all_proxy("ALL_PROXY", nullptr);

  const fs::path before = fs::current_path();
  fs::current_path(checkout);
  ::testing::internal::CaptureStderr();
  json result;
  {
    Sondrel engine(dir_);
    result = engine.run();
    engine.close();
  }
  const std::string told = ::testing::internal::GetCapturedStderr();
  fs::current_path(before);
  for (const char* name : {"OPENSSL_CONF", "SSLKEYLOGFILE", "ALL_PROXY"}) {
    EXPECT_EQ(std::getenv(name), nullptr) << name;
  }

  EXPECT_EQ(result["patterns_discovered"], 1);
  EXPECT_TRUE(collector.requests().empty());
  const auto tunnels = proxy.requests();
  ASSERT_EQ(tunnels.size(), 1u);
  EXPECT_EQ(tunnels[0].method, "CONNECT");
  EXPECT_EQ(tunnels[0].target, "api.anthropic.com:443");

  const std::string file = "tavren: environment file \"" + dotenv.string() + "\": ";
  const std::string warnings =
      file +
      "TAVREN_ANTHROPIC_BASE_URL ignored: where a key is sent is taken only from the environment or from the file "
      "that TAVREN_ENV_FILE names\n" +
      file +
      "ignored OPENSSL_CONF, SSLKEYLOGFILE, ALL_PROXY: a .env found in the current folder sets only tavren's own "
      "settings (PHASE4B_ENABLED, PHASE31_ENABLED, PHASE4B_MODEL, ANTHROPIC_API_KEY, OPENROUTER_API_KEY); name the "
      "file in TAVREN_ENV_FILE to let it set others\n";
  EXPECT_EQ(told.rfind(warnings + "tavren: phase 4 asks Anthropic at api.anthropic.com through the proxy " +
                           proxy_url.substr(std::string("http://").size()) +
                           " for a description of each new pattern\n",
                       0),
            0u)
      << told;
  EXPECT_EQ(told.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace sondrel
