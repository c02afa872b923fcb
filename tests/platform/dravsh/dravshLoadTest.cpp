// Loading plug-ins: registrars are found in the library's own dynamic symbol table and run;
// other symbols are left alone; damaged files are refused before the loader sees them; errors
// are one line.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "capturedStream.h"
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

  CapturedStream output(STDOUT_FILENO);
  EXPECT_TRUE(dravshExecute("pluginAlpha 3 three"));
  EXPECT_TRUE(dravshExecute("pluginBeta x 'y z'"));
  EXPECT_EQ(output.finish(), "alpha 3 three\nbeta 3 [pluginBeta] [x] [y z]\n");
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
  // A bare name is searched by the dynamic loader; the symbols of the object it picks are
  // read, and a library without registrars says so.
  std::string error;
  EXPECT_EQ(dravshLoadLibrary("libm.so.6", &error), -1);
  EXPECT_EQ(error, "no registrar in libm.so.6: it exports no pvar_func_ data symbol");

  dravshClearFailed();
  CapturedStream errors(STDERR_FILENO);
  EXPECT_FALSE(dravshExecute("load libm.so.6"));
  EXPECT_EQ(errors.finish(), "dravsh: load: " + error + "\n");

  // A registrar symbol that is there but null is told as such, not as a missing one.
  EXPECT_EQ(dravshLoadLibrary(DRAVSH_NULL_REGISTRAR, &error), -1);
  EXPECT_EQ(error, std::string("no registrar in ") + DRAVSH_NULL_REGISTRAR +
                       ": the value of its symbol pvar_func_nullRegistrarRegister is null");
}

std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>());
}

// Writes bytes to a new file in the test folder and removes it at the end of the test.
class TempFiles {
 public:
  ~TempFiles() {
    for (const std::string& path : paths_)
      unlink(path.c_str());
  }
  std::string write(const std::vector<unsigned char>& bytes) {
    std::string pattern = ::testing::TempDir() + "dravshPluginXXXXXX";
    int fd = mkstemp(&pattern[0]);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
    paths_.push_back(pattern);
    return pattern;
  }

 private:
  std::vector<std::string> paths_;
};

template <typename T>
T& at(std::vector<unsigned char>& bytes, std::size_t offset) {
  return *reinterpret_cast<T*>(bytes.data() + offset);
}

ElfW(Ehdr) & header(std::vector<unsigned char>& bytes) {
  return at<ElfW(Ehdr)>(bytes, 0);
}

// The program header of the given type, the n-th of them.
ElfW(Phdr) & programHeader(std::vector<unsigned char>& bytes, unsigned type, int n = 0) {
  for (unsigned i = 0; i < header(bytes).e_phnum; ++i) {
    auto& ph = at<ElfW(Phdr)>(bytes, header(bytes).e_phoff + i * sizeof(ElfW(Phdr)));
    if (ph.p_type == type && n-- == 0)
      return ph;
  }
  throw std::runtime_error("no such program header");
}

// A stripped library and one without any section table still have their registrars found.
TEST_F(DravshLoadTest, StrippedAndSectionlessCopiesLoad) {
  TempFiles files;
  std::vector<unsigned char> sectionless = readBytes(DRAVSH_COPY_SECTIONLESS);
  ASSERT_GT(sectionless.size(), sizeof(ElfW(Ehdr)));
  ASSERT_NE(header(sectionless).e_shoff, 0u);
  header(sectionless).e_shoff = 0;
  header(sectionless).e_shnum = 0;
  header(sectionless).e_shstrndx = 0;
  struct Row {
    std::string path;
    const char* command;
  } rows[] = {{DRAVSH_COPY_STRIPPED, "copyStripped"},
              {files.write(sectionless), "copySectionless"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    std::string error;
    EXPECT_EQ(dravshLoadLibrary(row.path, &error), 1) << error;
    CapturedStream output(STDOUT_FILENO);
    EXPECT_TRUE(dravshExecute(row.command));
    EXPECT_EQ(output.finish(), std::string(row.command) + "\n");
  }
}

// Damaged copies of a real plug-in are refused before the loader maps them: one line, and
// the host goes on.
TEST_F(DravshLoadTest, DamagedFilesAreRefusedWithOneLine) {
  const std::vector<unsigned char> good = readBytes(pluginPath);
  ASSERT_GT(good.size(), 4096u);
  std::string error;
  ASSERT_TRUE(dravshCheckElfImage(good.data(), good.size(), &error)) << error;
  std::vector<unsigned char> probe = good;
  const ElfW(Phdr)& lastLoad = [&]() -> ElfW(Phdr) & {
    int n = 0;
    for (unsigned i = 0; i < header(probe).e_phnum; ++i)
      if (at<ElfW(Phdr)>(probe, header(probe).e_phoff + i * sizeof(ElfW(Phdr))).p_type == PT_LOAD)
        ++n;
    return programHeader(probe, PT_LOAD, n - 1);
  }();
  const std::size_t loadEnd = lastLoad.p_offset + lastLoad.p_filesz;

  typedef std::function<void(std::vector<unsigned char>&)> Damage;
  auto truncate = [](std::size_t size) -> Damage {
    return [size](std::vector<unsigned char>& b) { b.resize(size); };
  };
  struct Row {
    const char* what;
    Damage damage;
    const char* reason;
  } rows[] = {
      {"empty", truncate(0), "not an ELF file"},
      {"magic only", truncate(4), "not an ELF file"},
      {"identification only", truncate(EI_NIDENT), "file too short for an ELF header"},
      {"header cut", truncate(sizeof(ElfW(Ehdr)) - 1), "file too short for an ELF header"},
      {"header only", truncate(sizeof(ElfW(Ehdr))), "program headers past the end of the file"},
      {"first 1,500 bytes", truncate(1500), "ends past the end of the file"},
      {"half the segments", truncate(loadEnd / 2), "ends past the end of the file"},
      {"last segment one byte short", truncate(loadEnd - 1), "ends past the end of the file"},
      {"bad magic", [](std::vector<unsigned char>& b) { b[1] = 'X'; }, "not an ELF file"},
      {"other class",
       [](std::vector<unsigned char>& b) { b[EI_CLASS] = sizeof(void*) == 8 ? 1 : 2; },
       "-bit ELF file, this process is"},
      {"other byte order",
       [](std::vector<unsigned char>& b) { b[EI_DATA] = b[EI_DATA] == 1 ? 2 : 1; },
       "another byte order"},
      {"not a library", [](std::vector<unsigned char>& b) { header(b).e_type = ET_REL; },
       "not a shared library"},
      {"other machine",
       [](std::vector<unsigned char>& b) { header(b).e_machine = header(b).e_machine + 1; },
       "made for machine"},
      {"program header size", [](std::vector<unsigned char>& b) { header(b).e_phentsize = 7; },
       "program header entry size 7"},
      {"program headers past the end",
       [](std::vector<unsigned char>& b) { header(b).e_phoff = b.size() - 8; },
       "program headers past the end of the file"},
      {"no program headers", [](std::vector<unsigned char>& b) { header(b).e_phnum = 0; },
       "no program headers"},
      {"segment past the end",
       [](std::vector<unsigned char>& b) { programHeader(b, PT_LOAD, 1).p_filesz += b.size(); },
       "ends past the end of the file"},
      {"segment offset wraps",
       [](std::vector<unsigned char>& b) { programHeader(b, PT_LOAD).p_offset = ~0ull - 4; },
       "ends past the end of the file"},
      {"no dynamic section",
       [](std::vector<unsigned char>& b) { programHeader(b, PT_DYNAMIC).p_type = PT_NULL; },
       "no dynamic section"},
      {"dynamic section moved away",
       [](std::vector<unsigned char>& b) { programHeader(b, PT_DYNAMIC).p_vaddr += 1ull << 40; },
       "dynamic section outside the loadable segments"},
  };
  TempFiles files;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::vector<unsigned char> bytes = good;
    row.damage(bytes);
    std::string reason;
    EXPECT_FALSE(dravshCheckElfImage(bytes.data(), bytes.size(), &reason));
    EXPECT_NE(reason.find(row.reason), std::string::npos) << reason;
    EXPECT_EQ(reason.find('\n'), std::string::npos) << reason;

    const std::string path = files.write(bytes);
    dravshClearFailed();
    CapturedStream errors(STDERR_FILENO);
    EXPECT_FALSE(dravshExecute("load " + path));
    std::string out = errors.finish();
    EXPECT_EQ(out, "dravsh: load: cannot load " + path + ": " + reason + "\n");
  }
  // The host goes on and loads a sound plug-in.
  EXPECT_EQ(dravshLoadLibrary(pluginPath, &error), 2) << error;
  // Null and empty input are just refused.
  EXPECT_FALSE(dravshCheckElfImage(nullptr, 0, nullptr));
  EXPECT_FALSE(dravshCheckElfImage(nullptr, 100, &error));
}

// Changing any one byte of the headers gives a refusal or a library the loader can take;
// the sanitizer builds catch any read outside the bytes.
TEST_F(DravshLoadTest, CheckReadsOnlyInsideTheBytes) {
  const std::vector<unsigned char> good = readBytes(pluginPath);
  std::vector<unsigned char> bytes = good;
  const std::size_t headers = header(bytes).e_phoff + header(bytes).e_phnum * sizeof(ElfW(Phdr));
  for (std::size_t i = 0; i < headers; ++i) {
    for (unsigned char value : {0x00, 0x7f, 0xff}) {
      bytes[i] = value;
      dravshCheckElfImage(bytes.data(), bytes.size(), nullptr);
      bytes[i] = good[i];
    }
  }
  for (std::size_t size = 0; size < headers + 64; ++size) {
    std::vector<unsigned char> prefix(good.begin(), good.begin() + size);
    EXPECT_FALSE(dravshCheckElfImage(prefix.data(), prefix.size(), nullptr)) << size;
  }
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
    CapturedStream errors(STDERR_FILENO);
    EXPECT_FALSE(dravshExecute("load " + c.path));
    std::string line = errors.finish();
    EXPECT_EQ(line, "dravsh: load: " + error + "\n");
    EXPECT_TRUE(dravshHasFailed());

    dravshClearFailed();
    CapturedStream errorsAgain(STDERR_FILENO);
    EXPECT_FALSE(dravshLoad(c.path));
    EXPECT_EQ(errorsAgain.finish(), "dravsh: " + error + "\n");
    EXPECT_TRUE(dravshHasFailed());
  }
  unlink(notLibrary);
}

}  // namespace
