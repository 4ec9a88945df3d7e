// One closure marshaller for any signature: calls a plain C function with the raw contents of
// the closure's parameter values (signals without a stock marshaller, cross-thread invoke).
#pragma once

#include <glib-object.h>

G_BEGIN_DECLS

typedef struct _ZunauiMarshalArguments ZunauiMarshalArguments;

// Calls the marshal data as the function when set, else the C closure's callback. Any number
// of arguments; results of any width (float, double and 64-bit values included).
void zunaui_marshal_generic(GClosure *closure, GValue *return_value, guint n_param_values,
                            const GValue *param_values, gpointer invocation_hint,
                            gpointer marshal_data);

// The call's arguments: the values in order and then `data`; swapped, `data` first and the
// first value (the instance) last. NULL when a value's type cannot be passed (warned).
ZunauiMarshalArguments *zunaui_marshal_argument_list(guint n_values, const GValue *values,
                                                     gpointer data, gboolean swap);
// Appends one value as the C calling convention passes it: pointers, strings and objects
// as they are (not copied or referenced). FALSE, with a warning, for a type with no C form.
gboolean zunaui_marshal_append_argument(const GValue *value, ZunauiMarshalArguments *args);
void zunaui_marshal_arguments_free(ZunauiMarshalArguments *args);
// Stores a raw result of the return value's type: objects and strings are taken over, boxed
// values copied.
void zunaui_marshal_return_value(GValue *return_value, gconstpointer result);

G_END_DECLS
