/* KezConnectionManager: a sign-in's media ports, allocated per call; the base keeps the table
 * of listeners waiting for their allocations. */
#pragma once

#include "kezconnectionlistener.h"
#include "kezconnectionmanager.gen.h"
#include "kezmediaendpoint.h"

G_BEGIN_DECLS

/* Stores a reference of @listener for @allocation_id, replacing an earlier one. */
KEZ_API void kez_connection_manager_add_listener(KezConnectionManager *self, gint allocation_id,
                                                 KezConnectionListener *listener);
/* Forgets the listener of @allocation_id, if any. */
KEZ_API void kez_connection_manager_remove_listener(KezConnectionManager *self, gint allocation_id);
/* Later reports of @allocation_id reach nobody; the ports stay until free_ports. */
KEZ_API void kez_connection_manager_cancel_allocation(KezConnectionManager *self,
                                                      gint allocation_id);
/*
 * Reports one allocated connection to the listener of @allocation_id, if there is one; the
 * report with @last TRUE ends the allocation and releases its listener. The listener runs
 * with the manager's lock held and must not call back into these operations.
 */
KEZ_API void kez_connection_manager_notify_ports_allocated(KezConnectionManager *self,
                                                           gint allocation_id, gint connection_id,
                                                           gint port, const gchar *relay_address,
                                                           const gchar *reflexive_address,
                                                           gboolean last);

G_END_DECLS
