// Loading plug-ins: registrars are found in the library's own symbol table and run; other
// symbols are left alone; errors are one line.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dravsh/dravshHost.h"
#include "gtest/gtest.h"

namespace {

const char* const pluginPath = DRAVSH_TEST_PLUGIN;

bool hasCommand(const std::string& name) {
  std::vector<std::string> names = dravshCommandNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

int* pluginCalls() {
  void* handle = dlopen(pluginPath, RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr)
    return nullptr;
  auto* calls = static_cast<int*>(dlsym(handle, "dravshTestPluginCalls"));
  dlclose(handle);  // only drops the reference taken here
  return calls;
}

class DravshLoadTest : public ::testing::Test {
 protected:
  void SetUp() override { dravshClearFailed(); }
  void TearDown() override { dravshClearFailed(); }
};

// The plug-in stays loaded once a test has loaded it, so counts are taken relative to the
// first load made here.
TEST_F(DravshLoadTest, RunsEachRegistrarOnEveryLoad) {
  std::string error;
  ASSERT_EQ(dravshLoadLibrary(pluginPath, &error), 2) << error;
  int* calls = pluginCalls();
  ASSERT_NE(calls, nullptr);
  const int registrarCalls = calls[0];
  EXPECT_GE(registrarCalls, 2);
  EXPECT_EQ(calls[1], 2);
  EXPECT_TRUE(hasCommand("pluginAlpha"));
  EXPECT_TRUE(hasCommand("pluginBeta"));
  // The unrelated data symbol and the look-alike function are no commands.
  EXPECT_FALSE(hasCommand("dravshTestPluginCalls"));

  std::string usage;
  ASSERT_TRUE(dravshCommandUsage("pluginAlpha", &usage));
  EXPECT_EQ(usage, "pluginAlpha count(int) label(string)");

  // Loading again runs the registrars again; their own flags keep them from registering twice.
  ASSERT_EQ(dravshLoadLibrary(pluginPath, &error), 2) << error;
  EXPECT_EQ(calls[0], registrarCalls + 2);
  EXPECT_EQ(calls[1], 2);

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(dravshExecute("pluginAlpha 3 three"));
  EXPECT_TRUE(dravshExecute("pluginBeta x 'y z'"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "alpha 3 three\nbeta 3 [pluginBeta] [x] [y z]\n");
}

TEST_F(DravshLoadTest, BareNameIsFoundBesideTheShellLibrary) {
  // The build keeps the plug-in in the same directory as the shell library. This also holds
  // under the sanitizers, whose dlopen interceptor hides the shell library's run path.
  std::string name = pluginPath;
  name = name.substr(name.rfind('/') + 1);
  std::string error;
  ASSERT_EQ(dravshLoadLibrary(name, &error), 2) << error;
  EXPECT_NE(pluginCalls(), nullptr);  // the very file named by its full path
  EXPECT_TRUE(hasCommand("pluginBeta"));
}

TEST_F(DravshLoadTest, LibraryFoundByTheLoaderWithoutRegistrars) {
  // A bare name is searched by the dynamic loader; the file it picks is read.
  std::string error;
  EXPECT_EQ(dravshLoadLibrary("libm.so.6", &error), 0) << error;
}

TEST_F(DravshLoadTest, ErrorsAreOneLine) {
  std::string pattern = ::testing::TempDir() + "dravshNotALibraryXXXXXX";
  char* notLibrary = &pattern[0];
  int fd = mkstemp(notLibrary);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "help\n", 5), 5);
  close(fd);

  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/nonexistent/libnothing.so",
       "cannot load /nonexistent/libnothing.so: cannot open shared object file: No such file "
       "or directory"},
      {notLibrary, std::string("cannot load ") + notLibrary + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string error;
    EXPECT_EQ(dravshLoadLibrary(c.path, &error), -1);
    EXPECT_EQ(error.compare(0, c.error.size(), c.error), 0) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);

    dravshClearFailed();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(dravshExecute("load " + c.path));
    std::string line = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(line, "dravsh: load: " + error + "\n");
    EXPECT_TRUE(dravshHasFailed());

    dravshClearFailed();
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(dravshLoad(c.path));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "dravsh: " + error + "\n");
    EXPECT_TRUE(dravshHasFailed());
  }
  unlink(notLibrary);
}

}  // namespace
