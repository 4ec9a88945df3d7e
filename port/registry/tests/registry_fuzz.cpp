// Any store file content parses, whole or salvaged line by line; nothing aborts or overruns.
#include "registry.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  std::map<std::string, Port::Registry::Values> keys;
  std::vector<size_t> dropped;
  Port::Registry::parse_store(std::string(reinterpret_cast<const char *>(data), size), &keys,
                              &dropped);
  for (const auto &[key, values] : keys)
    for (const auto &[name, value] : values)
      (void)Port::Registry::format_value(value);
  return 0;
}
