/* An in-process connection manager: a datagram sent on a connection bound to "port" P reaches
 * the data handler of connection P on a given main context, as the protocol thread would
 * deliver it. RTP datagrams can be dropped, seeded, before they are delivered. */
#pragma once

#include <glib-object.h>

#include "kezconnectionmanager.h"

KezConnectionManager *kez_test_loop_connection_manager_new(GMainContext *delivery);
// Drops @percent of the datagrams sent on even connection ids (RTP), seeded with @seed.
void kez_test_loop_set_loss(KezConnectionManager *manager, int percent, guint32 seed);
// Datagrams delivered and dropped so far.
int kez_test_loop_delivered(KezConnectionManager *manager);
int kez_test_loop_dropped(KezConnectionManager *manager);
// TRUE when an RTCP compound sent on @connection_id carried a BYE.
bool kez_test_loop_bye_seen(KezConnectionManager *manager, int connection_id);
