/* The list operations every generated list type shares. */
#include "kezlistops.h"

#include "kezassert.h"

void kez_list_remove(GPtrArray *array, gpointer element)
{
  KEZ_ASSERT(array);
  // g_ptr_array_remove finds the first match by pointer, closes the gap in order and
  // releases the list's reference through the array's free function.
  g_ptr_array_remove(array, element);
}

gboolean kez_list_has_item(GPtrArray *array, gpointer element)
{
  KEZ_ASSERT(array);
  return g_ptr_array_find(array, element, NULL);
}

void kez_list_for_each(GPtrArray *array, GFunc func, gpointer user_data)
{
  KEZ_ASSERT(array);
  g_return_if_fail(func != NULL);
  // The callback may shrink the list; the bound is read again on every step.
  for (guint i = 0; i < array->len; i++)
    func(g_ptr_array_index(array, i), user_data);
}
