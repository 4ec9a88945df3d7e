/* KezMainLoopRunner: owner of a thread that iterates a GLib main context. */
#pragma once

#include "kezmaincontextwrapper.h"
#include "kezmainlooprunner.gen.h"
