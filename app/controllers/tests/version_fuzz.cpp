// The server's offered version text, whatever it holds.
#include "app_controller.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string offered(reinterpret_cast<const char *>(data), size);
  Rux::is_newer_version(offered);
  return 0;
}
