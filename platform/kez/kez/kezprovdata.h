/* KezProvData: the provisioning document (configuration, services, software). */
#pragma once

#include "kezconfiguration.h"
#include "kezprovdata.gen.h"
#include "kezservices.h"
#include "kezsoftware.h"

G_BEGIN_DECLS

/*
 * The name to show for the user: the configured display name when not empty, otherwise the
 * user part of the SIP sign-on address ("sip:ann@example.com" gives "ann"). The document must
 * have services with a SIP record. Returns: (transfer full): never NULL; "" when the document
 * names nobody.
 */
KEZ_API gchar *kez_prov_data_get_display_name(KezProvData *self);
/* Returns: (transfer full) (nullable): the multi-way conference address, NULL when unset. */
KEZ_API gchar *kez_prov_data_get_multiway_uri(KezProvData *self);
/* Returns: (transfer full) (nullable): the find-me address, NULL when unset. */
KEZ_API gchar *kez_prov_data_get_findme_uri(KezProvData *self);
/* Returns: (transfer full): the SIP sign-on address; the document must have a SIP record. */
KEZ_API gchar *kez_prov_data_get_uri(KezProvData *self);

G_END_DECLS
