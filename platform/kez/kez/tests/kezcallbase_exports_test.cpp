// Every function the call model's headers declare for callers (KEZ_API) leaves libkez.
// Arguments: the library, then the headers to read.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <fstream>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// The function names after each KEZ_API: the identifier before the declaration's "(".
std::set<std::string> declared_names(const std::string &path)
{
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << "cannot read " << path;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  std::set<std::string> names;
  for (size_t at = text.find("KEZ_API "); at != std::string::npos;
       at = text.find("KEZ_API ", at + 1)) {
    size_t paren = text.find('(', at);
    if (paren == std::string::npos || text.find(';', at) < paren)
      continue;
    size_t end = paren;
    while (end > at && isspace((unsigned char)text[end - 1]))
      end--;
    size_t begin = end;
    while (begin > at && (isalnum((unsigned char)text[begin - 1]) || text[begin - 1] == '_'))
      begin--;
    std::string name = text.substr(begin, end - begin);
    if (name.rfind("kez_", 0) == 0)
      names.insert(name);
  }
  return names;
}

TEST(Exports, EveryDeclaredFunctionIsInTheLibrary)
{
  std::vector<std::string> arguments = ::testing::internal::GetArgvs();
  arguments.erase(arguments.begin());
  ASSERT_GE(arguments.size(), 2u) << "usage: library header...";
  void *lib = dlopen(arguments[0].c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  size_t checked = 0;
  for (size_t i = 1; i < arguments.size(); i++) {
    std::set<std::string> names = declared_names(arguments[i]);
    EXPECT_FALSE(names.empty()) << arguments[i] << " declares nothing";
    for (const std::string &name : names) {
      EXPECT_NE(dlsym(lib, name.c_str()), nullptr) << name << " (" << arguments[i] << ")";
      checked++;
    }
  }
  EXPECT_GT(checked, 250u); // the headers were read at all
  dlclose(lib);
}

} // namespace
