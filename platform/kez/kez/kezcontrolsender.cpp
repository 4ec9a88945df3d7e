/* KezControlSender: everything is in its generated companion. */
#include "kezcontrolsender.h"

#include "kezcontrolsender.priv.h"
