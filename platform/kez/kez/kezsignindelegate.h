/* KezSignInDelegate: the persona's sign-in, run on its task manager. */
#pragma once

#include "kezpersona.gen.h"
#include "kezsignindelegate.gen.h"

G_BEGIN_DECLS

/* Sign-in task notification bits. */
enum {
  KEZ_SIGN_IN_NEW_CONFIG = 1,
  KEZ_SIGN_IN_READY = 2,
  KEZ_SIGN_IN_PROVISIONING_ERROR = 4,
};

/* @boot_config may be NULL: no bootstrap provisioning then. */
KEZ_API KezSignInDelegate *kez_sign_in_delegate_new(KezBootstrapConfig *boot_config);
KEZ_API void kez_sign_in_delegate_set_persona(KezSignInDelegate *self, KezPersona *persona);

G_END_DECLS
