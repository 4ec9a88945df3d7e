/* KezMyContactsFileBackend: the user's contact list, kept in the contact-list file after every
 * change, with the presence of every contact through a presence back end.
 *
 * Result codes: -1 done and written, -2 no such contact (nothing changed, no listener call),
 * -3 done in memory but the file could not be written. */
#pragma once

#include "kezmycontactsbackend.h"
#include "kezmycontactsfilebackend.gen.h"
#include "kezpresencesubscriptionlistener.h"

G_BEGIN_DECLS

/* The subscription listener's failure: the contact's presence becomes FAILED. */
KEZ_API void kez_my_contacts_file_backend_on_subscribe_failure(KezMyContactsFileBackend *self,
                                                               gint id, const gchar *uri,
                                                               const gchar *reason);

G_END_DECLS
