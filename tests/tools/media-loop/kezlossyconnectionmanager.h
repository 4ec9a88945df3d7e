/* The UDP connection manager with seeded loss: RTP datagrams can be dropped, seeded, before
 * they leave, and the RTCP that goes out is watched for BYE. */
#pragma once

#include <glib-object.h>

#include "kezudpconnectionmanager.h"

KezConnectionManager *kez_test_lossy_connection_manager_new();
// Drops @percent of the datagrams sent on even connection ids (RTP), seeded with @seed.
void kez_test_lossy_set_loss(KezConnectionManager *manager, int percent, guint32 seed);
// TRUE when an RTCP compound sent on @connection_id carried a BYE.
bool kez_test_lossy_bye_seen(KezConnectionManager *manager, int connection_id);
