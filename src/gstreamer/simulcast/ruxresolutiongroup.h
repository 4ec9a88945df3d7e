// Resolution groups: one per simulcast encoder pad, the interval of picture areas its peer
// accepts and the standard resolutions inside it; selection gives each group one size.
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct {
  gint32 width;
  gint32 height;
  gint32 area;
  gfloat aspect;
} RuxResolutionInfo;

typedef struct {
  gint32 min_area;
  gint32 max_area;
  gint32 in_use;
  gint32 width;
  gint32 height;
  GList *resolutions; // of RuxResolutionInfo, owned, largest area first
  gpointer pad;       // not referenced
} RuxResolutionGroup;

// width x height, or G_MAXINT32 for an open bound or a product that overflows.
gint32 resolution_area(gint32 width, gint32 height);
// Puts a new group in front of the list.
GList *resolution_group_add(GList *groups, gint32 min_width, gint32 min_height, gint32 max_width,
                            gint32 max_height, gpointer pad);
RuxResolutionGroup *resolution_group_find(GList *groups, gint32 width, gint32 height);
GList *resolution_groups_sort_and_fill(GList *groups);
void resolution_groups_select(gint32 width, gint32 height, GList *groups);
void resolution_group_free(RuxResolutionGroup *group);
// Frees every group and the list.
void resolution_groups_free(GList *groups);

// Splits a total bit rate (kbit/s) among layers by their relative picture sizes ((area + 1) /
// (largest area + 1); 0 for a layer out of use): weights[i] and rates[i] per layer.
void rux_simulcast_split_bitrate(const gfloat *relative_sizes, guint n, guint total,
                                 gfloat *weights, guint *rates);

// The 25 standard sizes, in table order.
extern const gint32 rux_standard_resolutions[25][2];

G_END_DECLS
