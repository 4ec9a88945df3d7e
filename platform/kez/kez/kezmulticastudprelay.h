/* KezMulticastUdpRelay: fans one media stream out to several parties over a connection
 * manager. */
#pragma once

#include "kezconnectionlistener.h"
#include "kezconnectionmanager.h"
#include "kezconnectionmanagerdatahandler.h"
#include "kezmulticastudprelay.gen.h"

G_BEGIN_DECLS

/* Returns: the id of a new, inactive node whose ports are bound to @target_port. */
KEZ_API gint kez_multicast_udp_relay_create_node(KezMulticastUdpRelay *self, gint target_port);
/* Returns: the node's local port: provisional until its ports are reported. */
KEZ_API gint kez_multicast_udp_relay_local_port(KezMulticastUdpRelay *self, gint node_id);
/* From now on the node gets copies of what the others send. */
KEZ_API void kez_multicast_udp_relay_activate(KezMulticastUdpRelay *self, gint node_id);
/* Forgets the node and frees its ports. */
KEZ_API void kez_multicast_udp_relay_free_node(KezMulticastUdpRelay *self, gint node_id);
/* Marks the relay closed. */
KEZ_API void kez_multicast_udp_relay_close(KezMulticastUdpRelay *self);

G_END_DECLS
