// Resolution groups and the standard resolution table.
#include "ruxresolutiongroup.h"

#include <cmath>
#include <cstdio>

// Turns picture-area intervals into one concrete size per group. Groups are prepended one by one,
// then sorted largest first and filled from this table; only after that can a selection give them
// sizes, since it picks from the filled lists. Adding and sorting change the list head, so callers
// must keep the returned pointer. Separately, a bit rate total is divided among layers by size,
// without using the groups.
const gint32 rux_standard_resolutions[25][2] = {
    {1920, 1080}, {1600, 900}, {1280, 720}, {640, 360},   {320, 180}, {640, 480},   {512, 384},
    {320, 240},   {256, 192},  {160, 120},  {1408, 1152}, {704, 576}, {352, 288},   {176, 144},
    {1280, 1024}, {720, 576},  {640, 512},  {320, 256},   {160, 128}, {1680, 1050}, {1440, 900},
    {1280, 800},  {1152, 720}, {1024, 640}, {768, 480},
};

gint32 resolution_area(gint32 width, gint32 height)
{
  if (width == G_MAXINT32 || height == G_MAXINT32)
    return G_MAXINT32;
  const gint64 area = static_cast<gint64>(width) * height;
  // The 32-bit product of the design turned negative on overflow: such sizes are open.
  const gint32 wrapped = static_cast<gint32>(static_cast<guint32>(area));
  // 65536 x 65536 wraps to 0, which the sign test misses and the 64-bit comparison catches.
  if (wrapped < 0 || area > G_MAXINT32)
    return G_MAXINT32;
  return wrapped;
}

GList *resolution_group_add(GList *groups, gint32 min_width, gint32 min_height, gint32 max_width,
                            gint32 max_height, gpointer pad)
{
  RuxResolutionGroup *g = g_try_new0(RuxResolutionGroup, 1);
  if (!g) {
    printf("Failed allocating group");
    return groups;
  }
  g->min_area = resolution_area(min_width, min_height);
  g->max_area = resolution_area(max_width, max_height);
  g->pad = pad;
  return g_list_prepend(groups, g);
}

static bool contains(const RuxResolutionGroup *g, gint32 area)
{
  return area >= g->min_area && area <= g->max_area;
}

RuxResolutionGroup *resolution_group_find(GList *groups, gint32 width, gint32 height)
{
  // Both bounds are inclusive and the first match wins, so where intervals overlap the list order
  // decides.
  const gint32 area = resolution_area(width, height);
  for (GList *l = groups; l; l = l->next)
    if (contains(static_cast<RuxResolutionGroup *>(l->data), area))
      return static_cast<RuxResolutionGroup *>(l->data);
  return nullptr;
}

static gint compare_groups(gconstpointer a, gconstpointer b)
{
  const RuxResolutionGroup *ga = static_cast<const RuxResolutionGroup *>(a);
  const RuxResolutionGroup *gb = static_cast<const RuxResolutionGroup *>(b);
  if (ga->max_area != gb->max_area)
    return ga->max_area > gb->max_area ? -1 : 1;
  if (ga->min_area != gb->min_area)
    return ga->min_area > gb->min_area ? -1 : 1;
  return 0;
}

static gint compare_info(gconstpointer a, gconstpointer b)
{
  const gint32 aa = static_cast<const RuxResolutionInfo *>(a)->area;
  const gint32 ab = static_cast<const RuxResolutionInfo *>(b)->area;
  // Equal areas: the new entry goes first.
  return aa >= ab ? -1 : 1;
}

GList *resolution_groups_sort_and_fill(GList *groups)
{
  groups = g_list_sort(groups, compare_groups); // g_list_sort is stable
  for (const auto &row : rux_standard_resolutions) {
    const gint32 area = resolution_area(row[0], row[1]);
    // No stop at the first match: a size inside several overlapping intervals gets its own info in
    // each of those groups.
    for (GList *l = groups; l; l = l->next) {
      RuxResolutionGroup *g = static_cast<RuxResolutionGroup *>(l->data);
      if (!contains(g, area))
        continue;
      RuxResolutionInfo *info = g_try_new0(RuxResolutionInfo, 1);
      if (!info) {
        printf("Failed allocating a new resolution info\n");
        break;
      }
      info->width = row[0];
      info->height = row[1];
      info->area = area;
      info->aspect = static_cast<gfloat>(row[0]) / static_cast<gfloat>(row[1]);
      g->resolutions = g_list_insert_sorted(g->resolutions, info, compare_info);
    }
  }
  return groups;
}

void resolution_groups_select(gint32 width, gint32 height, GList *groups)
{
  if (!groups)
    return;
  RuxResolutionGroup *start = resolution_group_find(groups, width, height);
  // No interval holds the size: begin at the head, which is the largest group once sorted.
  if (!start)
    start = static_cast<RuxResolutionGroup *>(groups->data);
  // One more pixel on each side lets the exact size pass the strict comparison: 1280 x 720 gives
  // 1281 x 721 = 923601, above 921600.
  gint32 limit = resolution_area(width + 1, height + 1);
  const gfloat ratio = static_cast<gfloat>(width) / static_cast<gfloat>(height);
  bool started = false;
  for (GList *l = groups; l; l = l->next) {
    RuxResolutionGroup *g = static_cast<RuxResolutionGroup *>(l->data);
    started = started || g == start;
    // Cleared before the skip below, so groups ahead of the start are out of use too. Width and
    // height keep old values, so they count only while in_use is set.
    g->in_use = 0;
    if (!started)
      continue;
    for (GList *r = g->resolutions; r; r = r->next) {
      const RuxResolutionInfo *info = static_cast<const RuxResolutionInfo *>(r->data);
      const gfloat diff = info->aspect - ratio;
      if (info->area < limit && std::fabs(static_cast<double>(diff)) < 0.01) {
        g->in_use = 1;
        g->width = info->width;
        g->height = info->height;
        // Later groups must find something strictly smaller: after 1280 x 720 the next 16:9 size
        // in the table is 640 x 360.
        limit = info->area;
        break;
      }
    }
  }
}

void resolution_group_free(RuxResolutionGroup *group)
{
  if (!group)
    return;
  g_list_free_full(group->resolutions, g_free);
  g_free(group);
}

void resolution_groups_free(GList *groups)
{
  for (GList *l = groups; l; l = l->next)
    resolution_group_free(static_cast<RuxResolutionGroup *>(l->data));
  g_list_free(groups);
}

void rux_simulcast_split_bitrate(const gfloat *relative_sizes, guint n, guint total,
                                 gfloat *weights, guint *rates)
{
  gfloat sum = 0;
  for (guint i = 0; i < n; i++) {
    const gfloat r = relative_sizes[i];
    // A full-size layer weighs 0.87 + 0.13 = 1, a quarter-size one 0.945 * 0.25 + 0.13 = 0.36625.
    // Of 1000 kbit/s they get 731 and 268: the constant lifts small layers above their share of
    // the area, and the cast below drops fractions.
    weights[i] = r > 0 ? (0.97f - 0.1f * r) * r + 0.13f : 0.0f;
    sum += weights[i];
  }
  const gfloat factor = sum != 0 ? static_cast<gfloat>(total) / sum : 0.0f;
  for (guint i = 0; i < n; i++)
    rates[i] = static_cast<guint>(weights[i] * factor);
}
