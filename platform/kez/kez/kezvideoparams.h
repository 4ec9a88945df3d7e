/* KezVideoParams: codec-specific video parameters behind one interface. */
#pragma once

#include "kezcapswrapper.h"
#include "kezformatspec.h"
#include "kezvideoparams.gen.h"

G_BEGIN_DECLS

/*
 * TRUE when @lhs and @rhs are parameters of the same type with equal contents (two codecs
 * compare their parameters with it). Both are required.
 */
KEZ_API gboolean kez_video_params_is_equal(KezVideoParams *lhs, KezVideoParams *rhs);

G_END_DECLS
