// Every function a framework header of this folder declares with KEZ_API (its own and its
// generated companion's) is exported by libkez.so.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace
{

// Returns the whole file as one string. A file that cannot be opened gives an empty string and so
// contributes no names.
std::string read(const std::filesystem::path &path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Names of the functions declared KEZ_API in @text: the identifier before the first "(".
std::set<std::string> declared(const std::string &text)
{
  std::set<std::string> out;
  std::stringstream statements(text);
  std::string statement;
  // Splitting at semicolons lets a declaration span several lines. In "KEZ_API gint kez_foo (gint
  // a)" the search finds the parenthesis, steps back over the space and then over identifier
  // characters, and yields "kez_foo".
  while (std::getline(statements, statement, ';')) {
    auto at = statement.find("KEZ_API");
    if (at == std::string::npos)
      continue;
    auto paren = statement.find('(', at);
    if (paren == std::string::npos)
      continue;
    auto end = paren;
    while (end > at && std::isspace((unsigned char)statement[end - 1]))
      end--;
    auto begin = end;
    while (begin > at &&
           (std::isalnum((unsigned char)statement[begin - 1]) || statement[begin - 1] == '_'))
      begin--;
    std::string name = statement.substr(begin, end - begin);
    // The prefix test drops other words that can stand before a parenthesis, such as a macro or an
    // attribute.
    if (name.rfind("kez_", 0) == 0 || name.rfind("wrap_", 0) == 0)
      out.insert(name);
  }
  return out;
}

TEST(Exports, EveryDeclaredFunctionLeavesLibkez)
{
  const char *source = getenv("KEZ_SOURCE_DIR");
  const char *bin = getenv("KEZ_BIN_DIR");
  ASSERT_TRUE(source && bin) << "run through ctest: KEZ_SOURCE_DIR and KEZ_BIN_DIR are unset";
  std::filesystem::path folder = std::filesystem::path(source) / "platform/kez/kez";
  std::filesystem::path generated = KEZ_GENERATED_DIR;
  std::filesystem::path library = std::filesystem::path(bin) / ".." / "lib" / "libkez.so";
  // RTLD_NOW resolves the library's function references at once, so an undefined one fails here
  // with a message instead of later.
  void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << library << ": " << dlerror();
  std::set<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".h")
      continue;
    names.merge(declared(read(entry.path())));
    // The companion of "a.h" is "a.gen.h" in the generated directory. Not each header needs one,
    // and a name found in both is kept once because the names form a set.
    std::filesystem::path companion = generated / (entry.path().stem().string() + ".gen.h");
    if (std::filesystem::exists(companion))
      names.merge(declared(read(companion)));
  }
  // Guards against an empty success: if the headers were not found or the scan stopped recognising
  // them, the loop below would have nothing to check and would pass.
  EXPECT_GT(names.size(), 400u);
  for (const std::string &name : names)
    EXPECT_NE(dlsym(handle, name.c_str()), nullptr) << name;
  dlclose(handle);
}

} // namespace
