/* KezUdpConnectionManager: media ports of the connection handler, reached by posted requests. */
#pragma once

#include "kezconnectionmanager.h"
#include "kezconnectionmanagerdatahandler.h"
#include "kezudpconnectionmanager.gen.h"

G_BEGIN_DECLS

/* The largest datagram send_data passes on; a longer one is refused whole and counted. */
#define KEZ_UDP_CONNECTION_MANAGER_MAX_DATAGRAM 4084

/* Endpoints with more media lines than this cannot be allocated (2 ports each, plus one). */
#define KEZ_UDP_CONNECTION_MANAGER_MAX_MEDIA_LINES 9

/* Returns: how many datagrams send_data refused because they were too long. Any thread. */
KEZ_API guint kez_udp_connection_manager_get_refused_datagrams(KezUdpConnectionManager *self);

/* Datagrams of @connection_id lost to its socket's full buffers so far: @sent when the kernel
 * refused a send, @received when it dropped or we refused (too long) an incoming one. Any
 * thread. Returns: FALSE for a connection the protocol thread does not know (any more). */
KEZ_API gboolean kez_udp_connection_manager_get_dropped_datagrams(KezUdpConnectionManager *self,
                                                                  gint connection_id, guint64 *sent,
                                                                  guint64 *received);

G_END_DECLS
