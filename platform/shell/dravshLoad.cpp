// Loading plug-ins: the registrars of a library are found by name in its own dynamic symbol
// table, so the host needs no list of them.
#include <dlfcn.h>
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "dravsh/dravshHost.h"

namespace {

const char registrarPrefix[] = "pvar_func_";
const std::size_t registrarPrefixLength = sizeof(registrarPrefix) - 1;

bool isRegistrarSymbol(const GElf_Sym& sym, const char* name) {
  const int binding = GELF_ST_BIND(sym.st_info);
  return name != nullptr && GELF_ST_TYPE(sym.st_info) == STT_OBJECT && sym.st_shndx != SHN_UNDEF &&
         (binding == STB_GLOBAL || binding == STB_WEAK) &&
         std::strncmp(name, registrarPrefix, registrarPrefixLength) == 0 &&
         name[registrarPrefixLength] != '\0';
}

// Collects the registrar symbols that the file defines, in the order of its symbol table.
bool readRegistrarNames(const std::string& file, std::vector<std::string>* names,
                        std::string* error) {
  static std::once_flag initialised;
  static bool usable = false;
  std::call_once(initialised, [] { usable = elf_version(EV_CURRENT) != EV_NONE; });
  if (!usable) {
    *error = "cannot read " + file + ": libelf is out of date";
    return false;
  }
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
  bool ok = elf != nullptr && elf_kind(elf) == ELF_K_ELF;
  if (!ok)
    *error = "cannot read " + file + ": " + elf_errmsg(-1);
  for (Elf_Scn* scn = nullptr; ok && (scn = elf_nextscn(elf, scn)) != nullptr;) {
    GElf_Shdr header;
    if (gelf_getshdr(scn, &header) == nullptr || header.sh_type != SHT_DYNSYM ||
        header.sh_entsize == 0) {
      continue;
    }
    Elf_Data* data = elf_getdata(scn, nullptr);
    const std::size_t count = data != nullptr ? header.sh_size / header.sh_entsize : 0;
    for (std::size_t i = 0; i < count; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(data, static_cast<int>(i), &sym) == nullptr)
        continue;
      const char* name = elf_strptr(elf, header.sh_link, sym.st_name);
      if (isRegistrarSymbol(sym, name))
        names->push_back(name);
    }
  }
  if (elf != nullptr)
    elf_end(elf);
  close(fd);
  return ok;
}

// A bare name is looked for beside this library first, where the build tree and the install
// tree keep the plug-ins. The loader's own search would find them there through this
// library's run path, but only while dlopen is called from here: a sanitizer's dlopen
// interceptor becomes the caller and that run path is lost.
std::string besideShell(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return name;
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&dravshLoadLibrary), &info) == 0 ||
      info.dli_fname == nullptr) {
    return name;
  }
  std::string self = info.dli_fname;
  std::string::size_type slash = self.rfind('/');
  if (slash == std::string::npos)
    return name;
  std::string candidate = self.substr(0, slash + 1) + name;
  return access(candidate.c_str(), F_OK) == 0 ? candidate : name;
}

}  // namespace

int dravshLoadLibrary(const std::string& path, std::string* error) {
  // dlerror() is per thread; clear what an earlier call left.
  dlerror();
  const std::string file = besideShell(path);
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    const char* text = dlerror();
    std::string why = text != nullptr ? text : "unknown error";
    // The loader's text usually starts with the name again.
    if (why.compare(0, path.size() + 2, path + ": ") == 0)
      why.erase(0, path.size() + 2);
    *error = "cannot load " + path + ": " + why;
    return -1;
  }
  // The handle is kept for ever: the table holds pointers into the library.
  // A bare name was found by the loader's search; read the file it actually chose.
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr ||
      map->l_name[0] == '\0') {
    const char* why = dlerror();
    *error = "cannot find the file of " + path + ": " + (why != nullptr ? why : "no file name");
    return -1;
  }
  std::vector<std::string> names;
  if (!readRegistrarNames(map->l_name, &names, error))
    return -1;
  int called = 0;
  for (const std::string& name : names) {
    // dlsym on the handle looks in this library before its dependencies.
    auto* slot = reinterpret_cast<void (**)(void)>(dlsym(handle, name.c_str()));
    if (slot == nullptr || *slot == nullptr)
      continue;
    (*slot)();
    ++called;
  }
  return called;
}
