// Fuzz target: the H.224 receive path of a started service (frame checks, client management,
// the camera client's request and capability readers) and the readers on their own.
#include <cstdint>
#include <glib.h>

#include "ruxfecc.h"

namespace
{
void noSend(const uint8_t *, uint32_t, void *) {}
void noCaps(int, int, int, void *) {}
void quiet(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  static GMainContext *s_context = [] {
    g_log_set_handler("SIP", GLogLevelFlags(G_LOG_LEVEL_MASK), quiet, nullptr);
    H224Stack::h224_useManualClock(true);
    return g_main_context_new();
  }();
  FeccService *s = ruxfecc_new(s_context, noSend, noCaps, nullptr, nullptr);
  ruxfecc_start_service(s);
  ruxfecc_receive_buffer(s, size ? data : nullptr, uint32_t(size));
  H224Stack::h224_advanceClock(4000);
  ruxfecc_stop_service(s);
  ruxfecc_free(&s);

  H224Stack::H281Message m;
  m.read(data, size);
  H224Stack::H281Caps c;
  c.read(data, size);
  return 0;
}
