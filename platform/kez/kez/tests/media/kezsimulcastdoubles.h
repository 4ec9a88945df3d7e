// Doubles of the simulcast elements under their factory names: "ruxenc_h264bs" (request
// pads "src_%u" with "temporal-levels" and "gop-size"), "rux_h264temporalsplitter",
// "ruxpayloderbin" and "ruxdec_h264simulcastbin" (whose action signals are recorded).
#pragma once

#include <string>
#include <vector>

#include "kezpscprecvcontroller.h"

namespace kez_simulcast_doubles
{

// Registers the doubles, over anything registered before under those names.
void register_doubles();
void unregister(const char *factory);
// What the doubles saw since the last call: "group <sink> <sid>", "request <name>",
// "event <pad> <name>", "release <pad>".
std::vector<std::string> take_seen();
// When set, "request-decoder" checks that this controller can be entered meanwhile.
extern KezPscpRecvController *g_probe;

} // namespace kez_simulcast_doubles
