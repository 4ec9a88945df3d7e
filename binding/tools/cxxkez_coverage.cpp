// Lists each kez_* function libkez exports that no binding member calls and kezbind.tbl does
// not leave out, one per line, then "covered N of M"; then each enumeration the table names with
// the values the binding gives it (or "missing"), then "enumerations N of M". Exit 0 when
// nothing is missing.
//
//   cxxkez-coverage [LIBKEZ LIBCXXKEZ TABLE ENUMS]   (the build tree's files by default)
#include <elf.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

struct Symbols {
  std::set<std::string> defined;
  std::set<std::string> undefined;
};

// The dynamic symbols of a 64-bit ELF shared object; false with a message when unreadable.
bool read_dynamic_symbols(const char *path, Symbols &out)
{
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "cxxkez-coverage: cannot open %s\n", path);
    return false;
  }
  struct stat st {
  };
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    std::fprintf(stderr, "cxxkez-coverage: %s is not an ELF file\n", path);
    close(fd);
    return false;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void *map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    std::fprintf(stderr, "cxxkez-coverage: cannot map %s\n", path);
    return false;
  }
  const auto *base = static_cast<const unsigned char *>(map);
  auto inside = [size](uint64_t off, uint64_t len) { return off <= size && len <= size - off; };
  bool ok = false;
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) != 0 || eh->e_ident[EI_CLASS] != ELFCLASS64 ||
      eh->e_shentsize != sizeof(Elf64_Shdr) ||
      !inside(eh->e_shoff, uint64_t(eh->e_shnum) * sizeof(Elf64_Shdr))) {
    std::fprintf(stderr, "cxxkez-coverage: %s is not a 64-bit ELF file\n", path);
  } else {
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
    for (unsigned i = 0; i < eh->e_shnum; ++i) {
      if (sh[i].sh_type != SHT_DYNSYM || sh[i].sh_link >= eh->e_shnum)
        continue;
      const Elf64_Shdr &strtab = sh[sh[i].sh_link];
      if (!inside(sh[i].sh_offset, sh[i].sh_size) || !inside(strtab.sh_offset, strtab.sh_size))
        break;
      const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + sh[i].sh_offset);
      const char *names = reinterpret_cast<const char *>(base + strtab.sh_offset);
      size_t count = sh[i].sh_size / sizeof(Elf64_Sym);
      ok = true;
      for (size_t k = 0; k < count; ++k) {
        if (syms[k].st_name >= strtab.sh_size)
          continue;
        const char *name = names + syms[k].st_name;
        size_t len = strnlen(name, strtab.sh_size - syms[k].st_name);
        std::string s(name, len);
        if (s.rfind("kez_", 0) != 0)
          continue;
        unsigned type = ELF64_ST_TYPE(syms[k].st_info);
        if (syms[k].st_shndx == SHN_UNDEF)
          out.undefined.insert(s);
        else if (type == STT_FUNC || type == STT_GNU_IFUNC)
          out.defined.insert(s);
      }
    }
    if (!ok)
      std::fprintf(stderr, "cxxkez-coverage: %s has no dynamic symbols\n", path);
  }
  munmap(map, size);
  return ok;
}

// The second word of each table line whose first word is kind ("leave PATTERN reason",
// "enum Kez::NAME SOURCE..."), in order, comments dropped.
bool read_table_lines(const char *path, const std::string &kind, std::vector<std::string> &words)
{
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cxxkez-coverage: cannot read %s\n", path);
    return false;
  }
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream split(line);
    std::string first, second;
    if (split >> first >> second && first == kind)
      words.push_back(second);
  }
  return true;
}

// The names of the table's "enum Kez::NAME SOURCE..." lines, without the namespace.
bool read_table_enums(const char *path, std::vector<std::string> &names)
{
  std::vector<std::string> all;
  if (!read_table_lines(path, "enum", all))
    return false;
  for (const std::string &n : all)
    if (n.rfind("Kez::", 0) == 0)
      names.push_back(n.substr(5));
  return true;
}

// The "enum class NAME : int {" blocks of the generated header: NAME -> "A=1 B=2".
bool read_binding_enums(const char *path, std::map<std::string, std::string> &values)
{
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cxxkez-coverage: cannot read %s\n", path);
    return false;
  }
  std::string line, current;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first, second, name, eq, value;
    if (line.rfind("enum class ", 0) == 0 && words >> first >> second >> name) {
      current = name;
      values[current];
    } else if (line.rfind("}", 0) == 0) {
      current.clear();
    } else if (!current.empty() && words >> name >> eq >> value && eq == "=") {
      if (!value.empty() && value.back() == ',')
        value.pop_back();
      std::string &text = values[current];
      text += (text.empty() ? "" : " ") + name + "=" + value;
    }
  }
  return true;
}

} // namespace

int main(int argc, char **argv)
{
  const char *libkez = CXXKEZ_LIBKEZ;
  const char *libcxxkez = CXXKEZ_LIBCXXKEZ;
  const char *table = CXXKEZ_TABLE;
  const char *enums = CXXKEZ_ENUMS;
  if (argc == 5) {
    libkez = argv[1];
    libcxxkez = argv[2];
    table = argv[3];
    enums = argv[4];
  } else if (argc != 1) {
    std::fprintf(stderr, "usage: cxxkez-coverage [LIBKEZ LIBCXXKEZ TABLE ENUMS]\n");
    return 2;
  }
  Symbols framework, binding;
  std::vector<std::string> left_out, enum_names;
  std::map<std::string, std::string> enum_values;
  if (!read_dynamic_symbols(libkez, framework) || !read_dynamic_symbols(libcxxkez, binding) ||
      !read_table_lines(table, "leave", left_out) || !read_table_enums(table, enum_names) ||
      !read_binding_enums(enums, enum_values))
    return 2;
  size_t covered = 0, missing = 0;
  for (const std::string &fn : framework.defined) {
    bool left = false;
    for (const std::string &p : left_out)
      if (fnmatch(p.c_str(), fn.c_str(), 0) == 0)
        left = true;
    if (binding.undefined.count(fn) || left) {
      ++covered;
    } else {
      std::printf("%s\n", fn.c_str());
      ++missing;
    }
  }
  std::printf("covered %zu of %zu\n", covered, framework.defined.size());
  size_t bound = 0;
  for (const std::string &name : enum_names) {
    auto found = enum_values.find(name);
    if (found != enum_values.end() && !found->second.empty()) {
      std::printf("Kez::%s: %s\n", name.c_str(), found->second.c_str());
      ++bound;
    } else {
      std::printf("Kez::%s: missing\n", name.c_str());
      ++missing;
    }
  }
  std::printf("enumerations %zu of %zu\n", bound, enum_names.size());
  return missing ? 1 : 0;
}
