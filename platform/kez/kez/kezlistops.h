/* The list operations every generated list type shares. */
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

/* Removes the first entry that is @element itself (identity, not equality); keeps the order. */
void kez_list_remove(GPtrArray *array, gpointer element);

/* TRUE when @element itself is in @array. */
gboolean kez_list_has_item(GPtrArray *array, gpointer element);

/* Calls @func for each index from 0 up, reading the size anew before each step. */
void kez_list_for_each(GPtrArray *array, GFunc func, gpointer user_data);

G_END_DECLS
