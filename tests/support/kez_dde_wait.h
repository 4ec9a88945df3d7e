// The tests' commands to the running program through zuna-dde wait for its answer as long as
// any other wait of a test: the tool's own one second is meant for a user's idle desktop, and a
// program busy with a call on a loaded machine answers later.
#pragma once

#include "kez_test_time.h"

#include <filesystem>
#include <string>
#include <vector>

namespace kez_test
{

// Adds a scaled --timeout-ms to a zuna-dde command line that gives none.
inline void give_dde_time(std::vector<std::string> &argv)
{
  if (argv.empty() || std::filesystem::path(argv[0]).filename() != "zuna-dde")
    return;
  for (const std::string &a : argv)
    if (a == "--timeout-ms")
      return;
  argv.insert(argv.begin() + 1, {"--timeout-ms", std::to_string(deadline_ms(10000))});
}

} // namespace kez_test
