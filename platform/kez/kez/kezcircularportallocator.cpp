/* KezCircularPortAllocator: blocks of consecutive ports, cycling through a range. */
#include "kezcircularportallocator.h"

#include "kezcircularportallocator.priv.h"

namespace
{

// TRUE when [first, first + count) meets no block in use. Under the mutex.
bool is_free(const std::map<gint, gint> &in_use, gint64 first, gint64 count)
{
  auto after = in_use.lower_bound((gint)first);
  if (after != in_use.end() && after->first < first + count)
    return false;
  if (after != in_use.begin()) {
    auto before = std::prev(after);
    if ((gint64)before->first + before->second > first)
      return false;
  }
  return true;
}

// The first port of a block of @count ports, or -1 when the range has no free block.
gint allocate_range(KezPortRangeAllocator *allocator, gint count)
{
  KezCircularPortAllocatorPrivate *priv = KEZ_CIRCULAR_PORT_ALLOCATOR(allocator)->priv;
  g_mutex_lock(&priv->mutex);
  gint64 min = priv->range_min, max = priv->range_max;
  gint first_port = -1;
  if (count < 1 || min > max || count > max - min + 1) {
    g_warning("%s: cannot allocate %d ports in the range %d to %d",
              "kez_port_range_allocator_allocate_range", count, priv->range_min, priv->range_max);
  } else {
    // A block ends below range-max (owners pass one above their last port), except a block
    // of the whole range, which covers range-max too.
    auto fits = [&](gint64 c) { return c + count <= max || (c == min && count == max - min + 1); };
    auto scan = [&](gint64 from, gint64 below) -> gint {
      for (gint64 c = from; c < below && fits(c);) {
        if (is_free(priv->in_use, c, count))
          return (gint)c;
        // Jump past the block in the way.
        auto blocker = std::prev(priv->in_use.upper_bound((gint)(c + count - 1)));
        c = MAX(c + 1, (gint64)blocker->first + blocker->second);
      }
      return -1;
    };
    // From the next port on, then once more from the start of the range.
    gint64 start = priv->next_port;
    if (start < min || !fits(start))
      start = min;
    first_port = scan(start, G_MAXINT64);
    if (first_port < 0 && start > min)
      first_port = scan(min, start);
    if (first_port >= 0) {
      priv->in_use[first_port] = count;
      priv->next_port = (gint)MIN((gint64)first_port + count, (gint64)G_MAXINT);
    } else {
      g_warning("%s: no free block of %d ports in the range %d to %d",
                "kez_port_range_allocator_allocate_range", count, priv->range_min, priv->range_max);
    }
  }
  g_mutex_unlock(&priv->mutex);
  return first_port;
}

} // namespace

void kez_circular_port_allocator_port_range_allocator_iface_init(
    KezPortRangeAllocatorInterface *iface)
{
  iface->allocate_range = allocate_range;
}

void kez_circular_port_allocator_constructed_hook(KezCircularPortAllocator *self)
{
  self->priv->next_port = self->priv->range_min;
}

void kez_circular_port_allocator_release_range(KezCircularPortAllocator *self, gint first_port)
{
  g_return_if_fail(KEZ_IS_CIRCULAR_PORT_ALLOCATOR(self));
  g_mutex_lock(&self->priv->mutex);
  self->priv->in_use.erase(first_port);
  g_mutex_unlock(&self->priv->mutex);
}
