// sofia-sip's SIP parser behind a small interface: its headers clash with ours
// (SIP_METHOD_* macros), so it lives in a translation unit of its own.
#ifndef BENCH_SOFIA_REF_H
#define BENCH_SOFIA_REF_H

#include <cstddef>

struct SofiaMsg;

// A parsed message, or NULL.
SofiaMsg *sofia_decode(const char *data, size_t len);
// The message as text; its length (0 on failure).
size_t sofia_encode(SofiaMsg *msg);
// A deep copy made and released; true when it was made.
bool sofia_copy(SofiaMsg *msg);
void sofia_free(SofiaMsg *msg);

#endif
