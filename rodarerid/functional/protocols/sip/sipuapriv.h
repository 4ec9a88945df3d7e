// Internals shared by the two halves of SipUa.
#ifndef SIP_SIPUAPRIV_H
#define SIP_SIPUAPRIV_H

#include "sipua.h"

bool sipua_all_free(const SipUaPriv *p);
SipDialogMapEntry *sipua_entry_of_stack(SipUaPriv *p, int32_t stackID);
SipDialogMapEntry *sipua_entry_of_index(SipUaPriv *p, int32_t index);
void sipua_free_entry(SipUaPriv *p, SipDialogMapEntry *e);
bool sipua_make_local_tag(const SipUaPriv *p, char *pBuf, size_t size);
void sipua_activate_config(FsmContext *ctx, SipUaPriv *p);
// A NOTIFY of a refer subscription whose dialog has ended; false when no slot matches.
bool sipua_orphan_notify(FsmContext *ctx, SipUaPriv *p, const SipMsg *pNotify);

#endif
