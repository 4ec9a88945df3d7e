/* One simulated port of a stub connection manager. */
#pragma once

#include <glib.h>

struct KezStubConnection {
  gint allocation_id;
  gint conn_id; /* equal to the port */
  gint port;
  gint remote_conn_id; /* the far end's connection id once bound; -1 until then */
};
