/* Doubles for signing personas in on the simulated back end: a provisioning service that
 * answers each bootstrap attempt as the test says (the back end has no provisioning of its
 * own), and a factory that is the stub factory with that provisioning added. */
#pragma once

#include <glib-object.h>

#include <string>
#include <vector>

#include "kezbootstrapconfig.h"
#include "kezfactory.h"
#include "kezprovdata.h"
#include "kezprovisioning.h"

namespace kezfake
{

// How the provisioning answers one bootstrap attempt (server index 0, 1 or 2).
struct Answer {
  gint start_result = 0; // non-zero: start_bootstrap refuses with it
  gint error = 0;        // non-zero: "error" (code, phrase) instead of "new-config"
  std::string phrase = "provisioning refused";
  bool silent = false; // neither signal: the attempt waits until it is cancelled
};

// Returns: (transfer full): a provisioning service handing out @prov_data.
KezProvisioning *provisioning_new(KezProvData *prov_data);
void provisioning_set_answer(KezProvisioning *prov, gint index, const Answer &answer);
// The server indexes tried, in order.
std::vector<gint> provisioning_attempts(KezProvisioning *prov);

// Returns: (transfer full): the stub factory @inner with @prov as its provisioning.
KezFactory *factory_new(KezFactory *inner, KezProvisioning *prov);
// Everything from @inner but its media ports, which @connections carries.
KezFactory *factory_with_connections_new(KezFactory *inner, KezConnectionManager *connections);

// Returns: (transfer full): the default provisioning document with @sign_on_uri.
KezProvData *prov_data_for(const std::string &sign_on_uri);
// Returns: (transfer full): a bootstrap config for @user at the simulated proxy domain.
KezBootstrapConfig *boot_config_for(const std::string &user, const std::string &internal,
                                    const std::string &external);

// The number of threads of this process.
int thread_count();
// Their names with counts ("KezTaskManager [idle] x3, ..."), for failure messages.
std::string thread_names();

} // namespace kezfake
