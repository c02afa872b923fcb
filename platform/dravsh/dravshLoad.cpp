// Loading plug-ins. A file is checked before the dynamic loader sees it, so that a damaged or
// foreign file is refused with one line instead of ending the host inside dlopen: the ELF
// header must fit this process, the program headers and every loadable segment must lie
// inside the file, and the dynamic tables the loader reads must lie inside those segments.
// The registrars are then found in the loaded object's dynamic symbol table, reached from
// its program headers in memory, so stripped libraries and libraries without a section
// table work as well as any other.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <vector>

#include "dravsh/dravshHost.h"

namespace {

typedef ElfW(Ehdr) Ehdr;
typedef ElfW(Phdr) Phdr;
typedef ElfW(Dyn) Dyn;
typedef ElfW(Sym) Sym;
typedef ElfW(Addr) Addr;

const char kRegistrarPrefix[] = "pvar_func_";
const std::size_t kRegistrarPrefixLength = sizeof(kRegistrarPrefix) - 1;

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
const unsigned char kHostByteOrder = ELFDATA2LSB;
#else
const unsigned char kHostByteOrder = ELFDATA2MSB;
#endif
const unsigned char kHostClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;

// The machine this process runs on, read from the shell library's own ELF header, which the
// loader maps at the library's base address.
int hostMachine() {
  static const int machine = [] {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&dravshCheckElfImage), &info) != 0 &&
        info.dli_fbase != nullptr) {
      const Ehdr* self = static_cast<const Ehdr*>(info.dli_fbase);
      if (std::memcmp(self->e_ident, ELFMAG, SELFMAG) == 0)
        return static_cast<int>(self->e_machine);
    }
    return -1;
  }();
  return machine;
}

std::string number(unsigned long long value) {
  return std::to_string(value);
}

// Whether [offset, offset + size) lies inside [0, limit), without overflow.
bool inside(unsigned long long offset, unsigned long long size, unsigned long long limit) {
  return offset <= limit && size <= limit - offset;
}

// The checks on a file image. Each failure sets the reason and returns false.
class ImageCheck {
 public:
  ImageCheck(const unsigned char* data, std::size_t size, std::string* error)
      : data_(data), size_(size), error_(error) {}

  bool run() {
    if (!checkHeader() || !checkProgramHeaders())
      return false;
    return checkDynamic();
  }

 private:
  bool fail(const std::string& why) {
    if (error_ != nullptr)
      *error_ = why;
    return false;
  }

  bool checkHeader() {
    if (size_ < EI_NIDENT || std::memcmp(data_, ELFMAG, SELFMAG) != 0)
      return fail("not an ELF file");
    if (data_[EI_CLASS] != kHostClass)
      return fail(std::string("a ") + (data_[EI_CLASS] == ELFCLASS32 ? "32" : "64") +
                  "-bit ELF file, this process is " + (kHostClass == ELFCLASS64 ? "64" : "32") +
                  "-bit");
    if (data_[EI_DATA] != kHostByteOrder)
      return fail("ELF file of another byte order than this process");
    if (data_[EI_VERSION] != EV_CURRENT)
      return fail("unknown ELF version " + number(data_[EI_VERSION]));
    if (size_ < sizeof(Ehdr))
      return fail("file too short for an ELF header (" + number(size_) + " bytes)");
    std::memcpy(&header_, data_, sizeof header_);
    if (header_.e_type != ET_DYN)
      return fail("not a shared library (ELF type " + number(header_.e_type) + ")");
    int machine = hostMachine();
    if (machine >= 0 && header_.e_machine != machine)
      return fail("made for machine " + number(header_.e_machine) + ", this process runs on " +
                  number(static_cast<unsigned>(machine)));
    if (header_.e_version != EV_CURRENT)
      return fail("unknown ELF version " + number(header_.e_version));
    return true;
  }

  bool checkProgramHeaders() {
    if (header_.e_phentsize != sizeof(Phdr))
      return fail("program header entry size " + number(header_.e_phentsize) + ", expected " +
                  number(sizeof(Phdr)));
    if (header_.e_phnum == 0 || header_.e_phnum == PN_XNUM)
      return fail("no program headers");
    if (!inside(header_.e_phoff, static_cast<unsigned long long>(header_.e_phnum) * sizeof(Phdr),
                size_))
      return fail("program headers past the end of the file");
    bool dynamicSeen = false;
    for (unsigned i = 0; i < header_.e_phnum; ++i) {
      Phdr ph;
      std::memcpy(&ph, data_ + header_.e_phoff + i * sizeof(Phdr), sizeof ph);
      if (ph.p_type == PT_LOAD) {
        if (!inside(ph.p_offset, ph.p_filesz, size_))
          return fail("loadable segment " + number(loads_.size()) +
                      " ends past the end of the file (byte " + number(ph.p_offset + ph.p_filesz) +
                      " of " + number(size_) + ")");
        if (ph.p_filesz > ph.p_memsz)
          return fail("loadable segment " + number(loads_.size()) +
                      " is larger in the file than in memory");
        if (ph.p_memsz > std::numeric_limits<Addr>::max() - ph.p_vaddr)
          return fail("loadable segment " + number(loads_.size()) +
                      " wraps around the address space");
        if (ph.p_align > 1 &&
            ((ph.p_align & (ph.p_align - 1)) != 0 || (ph.p_vaddr - ph.p_offset) % ph.p_align != 0))
          return fail("loadable segment " + number(loads_.size()) + " is misaligned");
        if (!loads_.empty() && ph.p_vaddr < loads_.back().p_vaddr)
          return fail("loadable segments out of address order");
        loads_.push_back(ph);
      } else if (ph.p_type == PT_DYNAMIC) {
        if (dynamicSeen)
          return fail("two dynamic sections");
        dynamicSeen = true;
        dynamic_ = ph;
      }
    }
    if (loads_.empty())
      return fail("no loadable segment");
    if (!dynamicSeen)
      return fail("no dynamic section");
    return true;
  }

  // The file offset of size bytes at address, when they lie in the file part of a loadable
  // segment.
  bool fileOffset(Addr address, unsigned long long size, unsigned long long* offset) const {
    for (const Phdr& ph : loads_)
      if (address >= ph.p_vaddr && inside(address - ph.p_vaddr, size, ph.p_filesz)) {
        *offset = ph.p_offset + (address - ph.p_vaddr);
        return true;
      }
    return false;
  }

  // Whether [address, address + size) lies in the memory of one loadable segment.
  bool mapped(Addr address, unsigned long long size) const {
    for (const Phdr& ph : loads_)
      if (address >= ph.p_vaddr && inside(address - ph.p_vaddr, size, ph.p_memsz))
        return true;
    return false;
  }

  bool checkDynamic() {
    if (dynamic_.p_filesz % sizeof(Dyn) != 0 ||
        !inside(dynamic_.p_offset, dynamic_.p_filesz, size_))
      return fail("dynamic section outside the file");
    unsigned long long dynamicOffset;
    if (!fileOffset(dynamic_.p_vaddr, dynamic_.p_filesz, &dynamicOffset))
      return fail("dynamic section outside the loadable segments");
    const std::size_t count = dynamic_.p_filesz / sizeof(Dyn);
    bool terminated = false;
    // Tables: address, size, entry size; a zero size means "at least one entry".
    struct Table {
      const char* name;
      Addr address = 0;
      unsigned long long size = 0;
      bool present = false;
    };
    Table strtab{"string table"}, symtab{"symbol table"}, hash{"hash table"},
        gnuHash{"GNU hash table"}, rela{"relocation table"}, rel{"relocation table"},
        jmprel{"PLT relocation table"}, initArray{"initialiser array"},
        finiArray{"finaliser array"};
    unsigned long long pltrel = 0;
    for (std::size_t i = 0; i < count && !terminated; ++i) {
      Dyn d;
      std::memcpy(&d, data_ + dynamicOffset + i * sizeof(Dyn), sizeof d);
      switch (d.d_tag) {
        case DT_NULL:
          terminated = true;
          break;
        case DT_STRTAB:
          strtab.address = d.d_un.d_ptr, strtab.present = true;
          break;
        case DT_STRSZ:
          strtab.size = d.d_un.d_val;
          break;
        case DT_SYMTAB:
          symtab.address = d.d_un.d_ptr, symtab.present = true;
          break;
        case DT_SYMENT:
          if (d.d_un.d_val != sizeof(Sym))
            return fail("symbol entry size " + number(d.d_un.d_val));
          break;
        case DT_HASH:
          hash.address = d.d_un.d_ptr, hash.present = true;
          break;
        case DT_GNU_HASH:
          gnuHash.address = d.d_un.d_ptr, gnuHash.present = true;
          break;
        case DT_RELA:
          rela.address = d.d_un.d_ptr, rela.present = true;
          break;
        case DT_RELASZ:
          rela.size = d.d_un.d_val;
          break;
        case DT_REL:
          rel.address = d.d_un.d_ptr, rel.present = true;
          break;
        case DT_RELSZ:
          rel.size = d.d_un.d_val;
          break;
        case DT_JMPREL:
          jmprel.address = d.d_un.d_ptr, jmprel.present = true;
          break;
        case DT_PLTRELSZ:
          jmprel.size = d.d_un.d_val;
          break;
        case DT_PLTREL:
          pltrel = d.d_un.d_val;
          break;
        case DT_INIT_ARRAY:
          initArray.address = d.d_un.d_ptr, initArray.present = true;
          break;
        case DT_INIT_ARRAYSZ:
          initArray.size = d.d_un.d_val;
          break;
        case DT_FINI_ARRAY:
          finiArray.address = d.d_un.d_ptr, finiArray.present = true;
          break;
        case DT_FINI_ARRAYSZ:
          finiArray.size = d.d_un.d_val;
          break;
        default:
          break;
      }
    }
    if (!terminated)
      return fail("dynamic section without an end");
    if (!strtab.present || !symtab.present)
      return fail("no dynamic symbol table");
    if (!hash.present && !gnuHash.present)
      return fail("no symbol hash table");
    // The loader reads these from the file's bytes: each must lie in them.
    for (const Table* t : {&strtab, &symtab, &hash, &gnuHash, &rela, &rel, &jmprel}) {
      unsigned long long ignored;
      if (t->present && !fileOffset(t->address, t->size > 0 ? t->size : 1, &ignored))
        return fail(std::string(t->name) + " outside the loadable segments");
    }
    for (const Table* t : {&initArray, &finiArray})
      if (t->present && !mapped(t->address, t->size))
        return fail(std::string(t->name) + " outside the loadable segments");
    if (!checkRelocations(rela, sizeof(ElfW(Rela))) || !checkRelocations(rel, sizeof(ElfW(Rel))))
      return false;
    if (jmprel.present &&
        !checkRelocations(jmprel, pltrel == DT_REL ? sizeof(ElfW(Rel)) : sizeof(ElfW(Rela))))
      return false;
    return true;
  }

  // Every relocation writes inside a loadable segment. Rel and Rela both start with r_offset.
  template <typename Table>
  bool checkRelocations(const Table& table, std::size_t entrySize) {
    if (!table.present)
      return true;
    if (table.size % entrySize != 0)
      return fail(std::string(table.name) + " of a partial entry");
    unsigned long long offset;
    if (!fileOffset(table.address, table.size, &offset))
      return fail(std::string(table.name) + " outside the loadable segments");
    for (unsigned long long at = 0; at < table.size; at += entrySize) {
      Addr target;
      std::memcpy(&target, data_ + offset + at, sizeof target);
      if (!mapped(target, sizeof(Addr)))
        return fail(std::string(table.name) + " writes outside the loadable segments");
    }
    return true;
  }

  const unsigned char* data_;
  std::size_t size_;
  std::string* error_;
  Ehdr header_{};
  std::vector<Phdr> loads_;
  Phdr dynamic_{};
};

// Reads the whole file, refusing what is no regular file.
bool readFile(const std::string& file, std::vector<unsigned char>* bytes, std::string* error) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // The loader's own words for a missing file, which people know.
    *error = errno == ENOENT ? "cannot open shared object file: No such file or directory"
                             : std::strerror(errno);
    return false;
  }
  struct stat status;
  bool ok = fstat(fd, &status) == 0;
  if (!ok)
    *error = std::strerror(errno);
  else if (!S_ISREG(status.st_mode)) {
    *error = S_ISDIR(status.st_mode) ? "is a folder" : "not a regular file";
    ok = false;
  }
  if (ok) {
    bytes->resize(static_cast<std::size_t>(status.st_size));
    std::size_t done = 0;
    while (done < bytes->size()) {
      ssize_t n = read(fd, bytes->data() + done, bytes->size() - done);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0) {
        *error = n < 0 ? std::strerror(errno) : "the file shrank while being read";
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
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

// A bare name that is not beside the shell: the first folder of LD_LIBRARY_PATH that has it,
// or empty when it is left to the loader's own search (the system's folders).
std::string inLibraryPath(const std::string& name) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr)
    return std::string();
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty())
      continue;
    std::string candidate = folder + "/" + name;
    if (access(candidate.c_str(), F_OK) == 0)
      return candidate;
  }
  return std::string();
}

// The loaded object's view of its own tables, all addresses in this process.
class LoadedObject {
 public:
  explicit LoadedObject(const struct link_map* map) : map_(map) {}

  // Collects the registrar names in symbol table order.
  bool registrarNames(std::vector<std::string>* names, std::string* error) {
    if (!findSegments(error))
      return false;
    const Sym* symbols = nullptr;
    const char* strings = nullptr;
    std::size_t stringSize = 0;
    const uint32_t* sysvHash = nullptr;
    const uint32_t* gnuHash = nullptr;
    for (const Dyn* d = map_->l_ld; d != nullptr && d->d_tag != DT_NULL; ++d) {
      switch (d->d_tag) {
        case DT_SYMTAB:
          symbols = static_cast<const Sym*>(address(d->d_un.d_ptr, sizeof(Sym)));
          break;
        case DT_STRTAB:
          strings = static_cast<const char*>(address(d->d_un.d_ptr, 1));
          break;
        case DT_STRSZ:
          stringSize = d->d_un.d_val;
          break;
        case DT_HASH:
          sysvHash = static_cast<const uint32_t*>(address(d->d_un.d_ptr, 8));
          break;
        case DT_GNU_HASH:
          gnuHash = static_cast<const uint32_t*>(address(d->d_un.d_ptr, 16));
          break;
        default:
          break;
      }
    }
    if (symbols == nullptr || strings == nullptr ||
        address(reinterpret_cast<Addr>(strings), stringSize) == nullptr) {
      *error = "no dynamic symbol table";
      return false;
    }
    std::size_t count = 0;
    if (sysvHash != nullptr)
      count = sysvHash[1];
    else if (gnuHash != nullptr && !gnuSymbolCount(gnuHash, &count))
      count = 0;
    if (count == 0 || address(reinterpret_cast<Addr>(symbols), count * sizeof(Sym)) == nullptr) {
      *error = "no readable symbol count";
      return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
      const Sym& sym = symbols[i];
      if (sym.st_name >= stringSize || ELF32_ST_TYPE(sym.st_info) != STT_OBJECT ||
          sym.st_shndx == SHN_UNDEF)
        continue;
      const int binding = ELF32_ST_BIND(sym.st_info);
      if (binding != STB_GLOBAL && binding != STB_WEAK)
        continue;
      const char* name = strings + sym.st_name;
      std::size_t length = strnlen(name, stringSize - sym.st_name);
      if (length > kRegistrarPrefixLength && length < stringSize - sym.st_name &&
          std::strncmp(name, kRegistrarPrefix, kRegistrarPrefixLength) == 0)
        names->push_back(std::string(name, length));
    }
    return true;
  }

 private:
  struct Range {
    Addr start;
    Addr end;
  };

  static int collect(struct dl_phdr_info* info, std::size_t, void* data) {
    LoadedObject* self = static_cast<LoadedObject*>(data);
    if (info->dlpi_addr != self->map_->l_addr)
      return 0;
    // Several objects may share a base only when it is zero; match the dynamic section too.
    bool ours = false;
    for (int i = 0; i < info->dlpi_phnum; ++i)
      if (info->dlpi_phdr[i].p_type == PT_DYNAMIC &&
          info->dlpi_addr + info->dlpi_phdr[i].p_vaddr == reinterpret_cast<Addr>(self->map_->l_ld))
        ours = true;
    if (!ours)
      return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
      const Phdr& ph = info->dlpi_phdr[i];
      if (ph.p_type == PT_LOAD)
        self->segments_.push_back(
            {info->dlpi_addr + ph.p_vaddr, info->dlpi_addr + ph.p_vaddr + ph.p_memsz});
    }
    return 1;
  }

  bool findSegments(std::string* error) {
    dl_iterate_phdr(&collect, this);
    if (segments_.empty()) {
      *error = "its program headers are not to be found";
      return false;
    }
    return true;
  }

  // The address of size bytes named by a dynamic entry, or null when they are not in the
  // object's memory. The loader has relocated some entries already and not others, and
  // which depends on the machine: a value inside the object is taken as it is.
  const void* address(Addr value, std::size_t size) const {
    for (Addr candidate : {value, map_->l_addr + value})
      for (const Range& r : segments_)
        if (candidate >= r.start && candidate <= r.end && size <= r.end - candidate)
          return reinterpret_cast<const void*>(candidate);
    return nullptr;
  }

  // The GNU hash table knows the highest symbol index through its chains.
  bool gnuSymbolCount(const uint32_t* table, std::size_t* count) const {
    const uint32_t buckets = table[0];
    const uint32_t offset = table[1];
    const uint32_t bloomWords = table[2];
    const std::size_t headerBytes = 16 + std::size_t(bloomWords) * sizeof(Addr);
    const uint32_t* bucket = reinterpret_cast<const uint32_t*>(
        address(reinterpret_cast<Addr>(table) + headerBytes, std::size_t(buckets) * 4));
    if (bucket == nullptr)
      return false;
    uint32_t last = 0;
    for (uint32_t i = 0; i < buckets; ++i)
      if (bucket[i] > last)
        last = bucket[i];
    if (last < offset) {
      *count = offset;
      return true;
    }
    const uint32_t* chain = bucket + buckets;
    for (;;) {
      const uint32_t* entry = reinterpret_cast<const uint32_t*>(
          address(reinterpret_cast<Addr>(chain + (last - offset)), 4));
      if (entry == nullptr)
        return false;
      if ((*entry & 1) != 0)
        break;
      ++last;
    }
    *count = std::size_t(last) + 1;
    return true;
  }

  const struct link_map* map_;
  std::vector<Range> segments_;
};

std::string loaderText(const std::string& path) {
  const char* text = dlerror();
  std::string why = text != nullptr ? text : "unknown error";
  // The loader's text usually starts with the name again.
  if (why.compare(0, path.size() + 2, path + ": ") == 0)
    why.erase(0, path.size() + 2);
  return why;
}

}  // namespace

bool dravshCheckElfImage(const unsigned char* data, size_t size, std::string* error) {
  if (data == nullptr && size != 0)
    size = 0;
  return ImageCheck(data, size, error).run();
}

int dravshLoadLibrary(const std::string& path, std::string* error) {
  // dlerror() is per thread; clear what an earlier call left.
  dlerror();
  std::string file = besideShell(path);
  std::string checked = file.find('/') != std::string::npos ? file : inLibraryPath(file);
  if (!checked.empty()) {
    std::vector<unsigned char> bytes;
    std::string why;
    if (!readFile(checked, &bytes, &why)) {
      *error = "cannot load " + path + ": " + why;
      return -1;
    }
    if (!dravshCheckElfImage(bytes.data(), bytes.size(), &why)) {
      *error = "cannot load " + path + ": " + why;
      return -1;
    }
    file = checked;
  }
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) {
    *error = "cannot load " + path + ": " + loaderText(path);
    return -1;
  }
  // The handle is kept for ever: the command table holds pointers into the library.
  struct link_map* map = nullptr;
  if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
    *error = "cannot read " + path + ": " + loaderText(path);
    return -1;
  }
  std::vector<std::string> names;
  std::string why;
  if (!LoadedObject(map).registrarNames(&names, &why)) {
    *error = "cannot read the symbols of " + path + ": " + why;
    return -1;
  }
  int called = 0;
  std::string nullSymbol;
  for (const std::string& name : names) {
    // dlsym on the handle looks in this library before its dependencies.
    auto* slot = reinterpret_cast<void (**)(void)>(dlsym(handle, name.c_str()));
    if (slot != nullptr && *slot == nullptr && nullSymbol.empty())
      nullSymbol = name;
    if (slot == nullptr || *slot == nullptr)
      continue;
    (*slot)();
    ++called;
  }
  if (called == 0 && !nullSymbol.empty()) {
    *error = "no registrar in " + path + ": the value of its symbol " + nullSymbol + " is null";
    return -1;
  }
  if (called == 0) {
    *error = "no registrar in " + path + ": it exports no " + kRegistrarPrefix + " data symbol";
    return -1;
  }
  return called;
}
