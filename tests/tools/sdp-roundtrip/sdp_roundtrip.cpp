// sdp-roundtrip FILE: decodes the file as one SDP body and prints it re-encoded (exit 0), or
// prints the reason it was refused on standard error (exit 2).
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

#include "sdpmsg.h"

namespace
{

constexpr long kMaxInput = 1 << 20;

int refuse(const char *reason)
{
  fprintf(stderr, "sdp-roundtrip: %s\n", reason);
  return 2;
}

} // namespace

int main(int argc, char **argv)
{
  if (argc != 2)
    return refuse("usage: sdp-roundtrip FILE");
  FILE *f = fopen(argv[1], "rb");
  if (!f)
    return refuse("cannot open file");
  std::vector<char> text;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
    if (static_cast<long>(text.size() + n) > kMaxInput) {
      fclose(f);
      return refuse("file too large for an SDP body");
    }
    text.insert(text.end(), chunk, chunk + n);
  }
  fclose(f);

  auto msg = std::make_unique<SdpMsg>();
  // The decoder reports each skipped line on standard output; the tool's outputs are the
  // result and one line of reason, so those reports are silenced.
  fflush(stdout);
  int savedOut = dup(STDOUT_FILENO);
  int devNull = open("/dev/null", O_WRONLY);
  if (savedOut >= 0 && devNull >= 0)
    dup2(devNull, STDOUT_FILENO);
  int consumed = SdpMsg_decode(msg.get(), text.data(), static_cast<int>(text.size()));
  fflush(stdout);
  if (savedOut >= 0 && devNull >= 0)
    dup2(savedOut, STDOUT_FILENO);
  if (devNull >= 0)
    close(devNull);
  if (savedOut >= 0)
    close(savedOut);
  if (consumed == 0)
    return refuse(SdpMsg_getError(msg.get()));

  std::vector<char> out(64 * 1024);
  Stream s;
  Stream_initString(&s, out.data(), static_cast<int>(out.size()));
  if (!SdpMsg_encode(msg.get(), &s) || Stream_getOverflow(&s) > 0)
    return refuse("cannot encode the decoded message");
  fwrite(out.data(), 1, static_cast<size_t>(Stream_getLength(&s)), stdout);
  return 0;
}
