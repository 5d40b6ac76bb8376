/*
 * Checks how the service finds its folders and programs from environment variables, the working
 * directory and the place of its own binary, and how it runs a child process. Each path test sets
 * the variables itself and compares the resolved path, and the data directory tests also check
 * what was created on disk. Cases that depend on the program's own folder run a copied probe
 * program through runHidden and read its answer from a file. The environment and the working
 * directory belong to the whole process, so tests that change them cannot run side by side in one
 * process.
 */
#include "service/app_paths.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/paths.h"
#include "support/temp_dir.h"

namespace zundra {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// A regular file used as a parent makes every directory below it impossible to create, even for
// root, which ignores permission bits.
std::string unwritableUnder(const TempDir& tmp, const std::string& name) {
  testing::writeFile(tmp.file("blocker"), "x");
  return tmp.file("blocker") + "/" + name;
}

// Removes the variables that choose the data directory, so the settings of the machine running the
// tests cannot decide a case.
void clearDataEnv(ScopedEnv& env) {
  env.unset("ZUNDRA2_DATA_DIR").unset("ProgramData").unset("ALLUSERSPROFILE").unset("LOCALAPPDATA");
}

TEST(DataDirectory, ExplicitDirectoryIsTrimmedMadeAbsoluteAndCreatedWithoutProbe) {
  TempDir tmp;
  ScopedEnv env;
  clearDataEnv(env);
  // All three paths are resolved while the temporary folder is current, because the relative
  // override is read against it. The old folder is restored before the checks.
  fs::path oldCwd = fs::current_path();
  fs::current_path(tmp.path());
  env.set("ZUNDRA2_DATA_DIR", "  rel/data  ");
  std::string dir = DataDirectory();
  std::string database = DatabasePath();
  std::string logs = LogDirectory();
  fs::current_path(oldCwd);
  EXPECT_EQ(dir, (tmp.path() / "rel" / "data").string());
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_EQ(database, dir + "/zundra.db");
  EXPECT_EQ(logs, dir + "/Logs");
  EXPECT_TRUE(fs::is_directory(logs));
}

// The candidates are tried in order, and the first one that can be created and written to is used,
// with ZUNDRA2 appended. A blank variable is skipped as if it were unset.
TEST(DataDirectory, FirstWritableCandidateWins) {
  TempDir tmp;
  // The path lies below a regular file, so creating it fails and the search has to move on to the
  // local folder in the last case.
  const std::string blocked = unwritableUnder(tmp, "x");
  struct Case {
    const char* name;
    std::string dataDir, programData, allUsers, localAppData;
    std::string want;
  };
  const Case cases[] = {
      {"blank override counts as unset", "   ", tmp.file("pd"), "", tmp.file("local"), tmp.file("pd") + "/ZUNDRA2"},
      {"ProgramData wins over ALLUSERSPROFILE", "", tmp.file("pd"), tmp.file("all"), "", tmp.file("pd") + "/ZUNDRA2"},
      {"ALLUSERSPROFILE when ProgramData blank", "", "  ", tmp.file("all"), "", tmp.file("all") + "/ZUNDRA2"},
      {"local app data when the common folder is unwritable", "", blocked, "", tmp.file("local"),
       tmp.file("local") + "/ZUNDRA2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    clearDataEnv(env);
    env.set("ZUNDRA2_DATA_DIR", c.dataDir).set("ProgramData", c.programData);
    env.set("ALLUSERSPROFILE", c.allUsers).set("LOCALAPPDATA", c.localAppData);
    EXPECT_EQ(DataDirectory(), c.want);
    EXPECT_TRUE(fs::is_directory(c.want));
    EXPECT_FALSE(fs::exists(c.want + "/.writable-test")) << "the probe file must be deleted";
  }
}

// The program folder is the third candidate, so these run a copy of a probe program placed in a
// folder of the test's choosing.
class ProgramFolderTest : public ::testing::Test {
 protected:
  // The probe takes its own location as the program folder, so copying it moves that folder
  // without touching the one holding the test binary.
  void SetUp() override {
    fs::create_directories(tmp.path() / "app");
    fs::copy_file(ZUNDRA_APP_PATHS_PROBE, probe());
  }
  std::string probe() const { return (tmp.path() / "app" / "probe").string(); }
  std::string runProbe() {
    std::string out = tmp.file("out.txt");
    // runHidden gives back only an exit code, so the probe writes the directory to a file named by
    // its second argument.
    auto rc = runHidden(std::stop_token(), probe(), {"data-directory", out});
    EXPECT_TRUE(rc.ok()) << rc.error().text();
    // -1 stands for a program that did not start. It fails the comparison without reading a value
    // that is not there.
    EXPECT_EQ(rc.ok() ? *rc : -1, 0);
    return testing::readFile(out);
  }
  TempDir tmp;
};

TEST_F(ProgramFolderTest, ProgramDataFolderWhenOthersAreUnwritable) {
  const std::string blocked = unwritableUnder(tmp, "x");
  ScopedEnv env;
  clearDataEnv(env);
  env.set("ProgramData", blocked + "/pd").set("LOCALAPPDATA", blocked + "/local");
  EXPECT_EQ(runProbe(), (tmp.path() / "app" / "Data").string());
}

TEST_F(ProgramFolderTest, FirstCandidateWhenNoneIsWritable) {
  const std::string blocked = unwritableUnder(tmp, "x");
  // A regular file in place of the Data folder spoils the third candidate as well, so none is left
  // that can be written to.
  testing::writeFile((tmp.path() / "app" / "Data").string(), "not a folder");
  ScopedEnv env;
  clearDataEnv(env);
  env.set("ProgramData", blocked + "/pd").set("LOCALAPPDATA", blocked + "/local");
  // With nothing writable the first candidate is returned all the same, so the caller still gets a
  // definite path, though not one that exists.
  EXPECT_EQ(runProbe(), blocked + "/pd/ZUNDRA2");
}

TEST(AppPaths, LocalAppDataFallbacks) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::optional<std::string> localAppData, xdgCache, home;
    std::string want;
  };
  const Case cases[] = {
      {"LOCALAPPDATA trimmed", " /l ", "/c", "/h", "/l/N"},
      {"XDG cache when LOCALAPPDATA blank", "  ", "/c", "/h", "/c/N"},
      {"~/.cache without XDG", std::nullopt, std::nullopt, "/h", "/h/.cache/N"},
      {"relative XDG cache ignored", std::nullopt, "rel", "/h", "/h/.cache/N"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    // Keeps a variable that is unset apart from one that is set but blank. Both have to lead to
    // the next fallback, and the cases cover each.
    auto apply = [&](const char* name, const std::optional<std::string>& v) {
      if (v) env.set(name, *v);
      else env.unset(name);
    };
    apply("LOCALAPPDATA", c.localAppData);
    apply("XDG_CACHE_HOME", c.xdgCache);
    apply("HOME", c.home);
    EXPECT_EQ(localAppDataDir("N"), c.want);
  }
}

// Asset paths hang off the folder of the running binary, not the working directory. The proxy host
// does too, unless its variable names another file.
TEST(AppPaths, ProgramRelativePaths) {
  TempDir tmp;
  ScopedEnv env;
  const std::string base = baseDirectory();
  EXPECT_EQ(base, fs::path(ZUNDRA_APP_PATHS_TEST_BINARY).parent_path().string());
  EXPECT_EQ(DataAssetPath({"zunddb.ipdb"}), base + "/Data/zunddb.ipdb");
  // "b/" ends in a slash already, and joining must not double it.
  EXPECT_EQ(DataAssetPath({"a", "b/", "c"}), base + "/Data/a/b/c");

  env.unset("ZUNDRA2_PROXY_HOST");
  EXPECT_EQ(ProxyHostPath(), base + "/ProxyHost/Zundra.ProxyHost");
  env.set("ZUNDRA2_PROXY_HOST", "   ");
  EXPECT_EQ(ProxyHostPath(), base + "/ProxyHost/Zundra.ProxyHost");
  fs::path oldCwd = fs::current_path();
  fs::current_path(tmp.path());
  // Trimmed, made absolute against the working directory and stripped of the "." step, "
  // bin/./host " becomes bin/host below the temporary folder.
  env.set("ZUNDRA2_PROXY_HOST", " bin/./host ");
  std::string host = ProxyHostPath();
  fs::current_path(oldCwd);
  EXPECT_EQ(host, (tmp.path() / "bin" / "host").string());
}

TEST(AppPaths, SystemExe) {
  struct Case {
    std::optional<std::string> systemRoot, windir;
    std::string want;
  };
  // SystemRoot comes before windir, and an empty value counts as missing. Parts are joined with a
  // forward slash, hence the mixed separators in the built-in default.
  const Case cases[] = {
      {"/sr", "/wd", "/sr/System32/netsh.exe"},
      {"", "/wd", "/wd/System32/netsh.exe"},
      {std::nullopt, std::nullopt, "C:\\Windows/System32/netsh.exe"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.systemRoot) env.set("SystemRoot", *c.systemRoot);
    else env.unset("SystemRoot");
    if (c.windir) env.set("windir", *c.windir);
    else env.unset("windir");
    EXPECT_EQ(systemExe("netsh.exe"), c.want);
  }
}

// The probe creates missing parents and must leave the folder empty. A path that cannot be created
// gives false instead of an exception.
TEST(EnsureWritable, ProbesAndCleansUp) {
  TempDir tmp;
  std::string dir = tmp.file("a/b/c");
  EXPECT_TRUE(ensureWritable(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_FALSE(ensureWritable(unwritableUnder(tmp, "d")));
}

TEST(RunHidden, ExitCodesAndStartFailures) {
  auto ok = runHidden(std::stop_token(), ZUNDRA_APP_PATHS_PROBE, {"exit", "0"});
  ASSERT_TRUE(ok.ok()) << ok.error().text();
  EXPECT_EQ(*ok, 0);
  // A nonzero exit code is still a successful run and comes back as the value. Only a program that
  // could not be started, as below, gives an error.
  auto one = runHidden(std::stop_token(), ZUNDRA_APP_PATHS_PROBE, {"exit", "1"});
  ASSERT_TRUE(one.ok()) << one.error().text();
  EXPECT_EQ(*one, 1);
  auto missing = runHidden(std::stop_token(), "/nonexistent/zundra-no-such-program", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("no such file or directory"), std::string::npos) << missing.error().text();
}

TEST(RunHidden, StopKillsTheProgram) {
  std::stop_source stop;
  // runHidden blocks its caller, so the stop has to come from another thread. The delay gives the
  // program time to start, so that a running process is killed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.request_stop();
  });
  auto rc = runHidden(stop.get_token(), ZUNDRA_APP_PATHS_PROBE, {"sleep", "120"});
  ASSERT_TRUE(rc.ok()) << rc.error().text();
  // A process ended by a signal is reported as 128 plus the signal number, so signal 9 gives 137.
  // The result is still a value, not an error.
  EXPECT_EQ(*rc, 128 + 9) << "killed, not run to completion";

  std::stop_source already;
  already.request_stop();
  // A stop requested before the call gives an error instead of 137.
  EXPECT_FALSE(runHidden(already.get_token(), ZUNDRA_APP_PATHS_PROBE, {"exit", "0"}).ok());
}

}  // namespace
}  // namespace zundra
