// The marshaller over libffi: each argument keeps its C type, so floats, doubles and 64-bit
// values reach the right registers and come back intact.

#include "zunaui-marshal.h"

#include <ffi.h>

#include <cstring>
#include <vector>

// Turns a closure invocation into a plain C call. zunaui_marshal_generic picks the function, has
// the parameter values copied into an argument list, lets libffi make the call and stores the raw
// result in the return value. The two vectors run in parallel: types[i] tells libffi how to read
// slots[i], so they must grow together. ffi_type_of serves arguments and result alike, and a type
// it does not know ends the invocation before the function is called. Slots borrow the pointers
// they hold, so the parameter values must outlive the call.
struct _ZunauiMarshalArguments {
  std::vector<ffi_type *> types;
  // One slot per argument, wide enough for any of them.
  std::vector<guint64> slots;
};

namespace {

// The libffi type a value of `type` is passed or returned as; NULL when it has no C form.
ffi_type *ffi_type_of(GType type) {
  // Switching on the fundamental type lets a derived type, such as a widget class or a registered
  // enum, take the case of its base.
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_OBJECT:
    case G_TYPE_INTERFACE:
    case G_TYPE_POINTER:
    case G_TYPE_BOXED:
    case G_TYPE_STRING:
    case G_TYPE_PARAM:
    case G_TYPE_VARIANT:
      return &ffi_type_pointer;
    case G_TYPE_CHAR:
      return &ffi_type_sint8;
    case G_TYPE_UCHAR:
      return &ffi_type_uint8;
    // gboolean is a gint, and GLib hands out enum values as gint, so the three share one C type.
    case G_TYPE_BOOLEAN:
    case G_TYPE_INT:
    case G_TYPE_ENUM:
      return &ffi_type_sint;
    case G_TYPE_UINT:
    case G_TYPE_FLAGS:
      return &ffi_type_uint;
    case G_TYPE_LONG:
      return &ffi_type_slong;
    case G_TYPE_ULONG:
      return &ffi_type_ulong;
    case G_TYPE_INT64:
      return &ffi_type_sint64;
    case G_TYPE_UINT64:
      return &ffi_type_uint64;
    case G_TYPE_FLOAT:
      return &ffi_type_float;
    case G_TYPE_DOUBLE:
      return &ffi_type_double;
    // Fundamental types not listed above end here, including ones a program registers itself.
    default:
      return nullptr;
  }
}

void append_pointer(ZunauiMarshalArguments *args, gpointer pointer) {
  guint64 slot = 0;
  // libffi reads an argument from the slot's first bytes, so the pointer is copied to the start.
  // Where pointers have 4 bytes, the rest of the slot stays zero.
  std::memcpy(&slot, &pointer, sizeof pointer);
  args->types.push_back(&ffi_type_pointer);
  args->slots.push_back(slot);
}

}  // namespace

gboolean zunaui_marshal_append_argument(const GValue *value, ZunauiMarshalArguments *args) {
  g_return_val_if_fail(G_IS_VALUE(value) && args != nullptr, FALSE);
  GType type = G_VALUE_TYPE(value);
  ffi_type *ffi = ffi_type_of(type);
  if (ffi == nullptr) {
    g_warning("marshal: a %s argument has no C form", g_type_name(type));
    return FALSE;
  }
  guint64 slot = 0;
  // Copies the bytes in the value's own C type, whose size sets how many are written. Assigning to
  // the integer slot would convert instead and turn 1.5 into 1.
  auto store = [&slot](const auto &raw) { std::memcpy(&slot, &raw, sizeof raw); };
  switch (G_TYPE_FUNDAMENTAL(type)) {
    case G_TYPE_CHAR: store(g_value_get_schar(value)); break;
    case G_TYPE_UCHAR: store(g_value_get_uchar(value)); break;
    case G_TYPE_BOOLEAN: store(g_value_get_boolean(value)); break;
    case G_TYPE_INT: store(g_value_get_int(value)); break;
    case G_TYPE_UINT: store(g_value_get_uint(value)); break;
    case G_TYPE_LONG: store(g_value_get_long(value)); break;
    case G_TYPE_ULONG: store(g_value_get_ulong(value)); break;
    case G_TYPE_ENUM: store(g_value_get_enum(value)); break;
    case G_TYPE_FLAGS: store(g_value_get_flags(value)); break;
    case G_TYPE_INT64: store(g_value_get_int64(value)); break;
    case G_TYPE_UINT64: store(g_value_get_uint64(value)); break;
    case G_TYPE_FLOAT: store(g_value_get_float(value)); break;
    case G_TYPE_DOUBLE: store(g_value_get_double(value)); break;
    // Every pointer-like value keeps its first data word as the pointer.
    default: store(value->data[0].v_pointer); break;
  }
  // Both vectors are extended only once the type is accepted, so a refused value leaves the list
  // as it was.
  args->types.push_back(ffi);
  args->slots.push_back(slot);
  return TRUE;
}

ZunauiMarshalArguments *zunaui_marshal_argument_list(guint n_values, const GValue *values,
                                                     gpointer data, gboolean swap) {
  auto *args = new ZunauiMarshalArguments;
  // The extra place is for data, which is passed along with the values.
  args->types.reserve(n_values + 1);
  args->slots.reserve(n_values + 1);
  bool ok = true;
  // With values {instance, 5} the plain order calls f(instance, 5, data) and the swapped one
  // f(data, 5, instance). Without any values there is no instance to move, and both orders pass
  // just data.
  if (swap && n_values > 0) {
    append_pointer(args, data);
    for (guint i = 1; i < n_values && ok; i++)
      ok = zunaui_marshal_append_argument(&values[i], args);
    ok = ok && zunaui_marshal_append_argument(&values[0], args);
  } else {
    for (guint i = 0; i < n_values && ok; i++)
      ok = zunaui_marshal_append_argument(&values[i], args);
    append_pointer(args, data);
  }
  // The partly built list is freed here, so a caller that gets NULL has nothing to release.
  if (!ok) {
    zunaui_marshal_arguments_free(args);
    return nullptr;
  }
  return args;
}

// Frees only the list; objects and strings its slots point to are untouched. NULL is accepted.
void zunaui_marshal_arguments_free(ZunauiMarshalArguments *args) {
  delete args;
}

void zunaui_marshal_return_value(GValue *return_value, gconstpointer result) {
  g_return_if_fail(G_IS_VALUE(return_value) && result != nullptr);
  // The type of the variable passed in decides how many bytes are read from the result, so each
  // case must declare the exact type the call left there.
  auto take = [result](auto &raw) { std::memcpy(&raw, result, sizeof raw); return raw; };
  switch (G_TYPE_FUNDAMENTAL(G_VALUE_TYPE(return_value))) {
    case G_TYPE_OBJECT:
    case G_TYPE_INTERFACE: {
      gpointer object;
      g_value_take_object(return_value, take(object));
      break;
    }
    case G_TYPE_STRING: {
      gchar *text;
      // The value will release the text with g_free, so the called function must return a newly
      // allocated string and not a constant.
      g_value_take_string(return_value, take(text));
      break;
    }
    case G_TYPE_BOXED: {
      gpointer boxed;
      // The copy belongs to the value; the boxed original stays with whoever owned it before.
      g_value_set_boxed(return_value, take(boxed));
      break;
    }
    case G_TYPE_POINTER: {
      gpointer pointer;
      g_value_set_pointer(return_value, take(pointer));
      break;
    }
    case G_TYPE_PARAM: {
      GParamSpec *pspec;
      g_value_take_param(return_value, take(pspec));
      break;
    }
    case G_TYPE_VARIANT: {
      GVariant *variant;
      g_value_take_variant(return_value, take(variant));
      break;
    }
    // libffi widens small integer results to a full ffi_arg.
    case G_TYPE_CHAR: { ffi_sarg raw; g_value_set_schar(return_value, take(raw)); break; }
    // The full word is read first and then narrowed. Reading a single byte of the widened result
    // would pick the wrong end on a big-endian machine.
    case G_TYPE_UCHAR: { ffi_arg raw; g_value_set_uchar(return_value, take(raw)); break; }
    case G_TYPE_BOOLEAN: { ffi_sarg raw; g_value_set_boolean(return_value, take(raw)); break; }
    case G_TYPE_INT: { ffi_sarg raw; g_value_set_int(return_value, take(raw)); break; }
    case G_TYPE_UINT: { ffi_arg raw; g_value_set_uint(return_value, take(raw)); break; }
    case G_TYPE_ENUM: { ffi_sarg raw; g_value_set_enum(return_value, take(raw)); break; }
    case G_TYPE_FLAGS: { ffi_arg raw; g_value_set_flags(return_value, take(raw)); break; }
    case G_TYPE_LONG: { glong raw; g_value_set_long(return_value, take(raw)); break; }
    case G_TYPE_ULONG: { gulong raw; g_value_set_ulong(return_value, take(raw)); break; }
    case G_TYPE_INT64: { gint64 raw; g_value_set_int64(return_value, take(raw)); break; }
    case G_TYPE_UINT64: { guint64 raw; g_value_set_uint64(return_value, take(raw)); break; }
    // Floating results are not widened: a gfloat fills only the first 4 bytes, and reading it as a
    // gdouble would give a wrong number.
    case G_TYPE_FLOAT: { gfloat raw; g_value_set_float(return_value, take(raw)); break; }
    case G_TYPE_DOUBLE: { gdouble raw; g_value_set_double(return_value, take(raw)); break; }
    // Reached only by a direct caller, since zunaui_marshal_generic has already turned such types
    // away through ffi_type_of.
    default:
      g_warning("marshal: cannot return a %s", G_VALUE_TYPE_NAME(return_value));
      break;
  }
}

void zunaui_marshal_generic(GClosure *closure, GValue *return_value, guint n_param_values,
                            const GValue *param_values, gpointer, gpointer marshal_data) {
  // The callback field exists only in a GCClosure, so any other kind of closure must come with
  // marshal data.
  gpointer function = marshal_data ? marshal_data
                                   : reinterpret_cast<gpointer>(
                                         reinterpret_cast<GCClosure *>(closure)->callback);
  ZunauiMarshalArguments *args = zunaui_marshal_argument_list(
      n_param_values, param_values, closure->data, G_CCLOSURE_SWAP_DATA(closure));
  if (args == nullptr)
    return;

  // An invocation that wants no result passes NULL, and the call is then made as one returning
  // void.
  bool has_result = return_value != nullptr && G_VALUE_TYPE(return_value) != G_TYPE_INVALID;
  ffi_type *result_type = &ffi_type_void;
  if (has_result) {
    result_type = ffi_type_of(G_VALUE_TYPE(return_value));
    if (result_type == nullptr) {
      g_warning("marshal: cannot return a %s", G_VALUE_TYPE_NAME(return_value));
      zunaui_marshal_arguments_free(args);
      return;
    }
  }
  std::vector<void *> arg_pointers;
  arg_pointers.reserve(args->slots.size());
  // libffi wants the address of each argument. The loop variable is a reference so that these are
  // the slots' own addresses, and the slots must not grow from here on.
  for (guint64 &slot : args->slots)
    arg_pointers.push_back(&slot);

  ffi_cif cif;
  // The prepared call keeps pointing at the types array, so the list may be freed only after
  // ffi_call.
  if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, static_cast<unsigned>(args->types.size()), result_type,
                   args->types.data()) != FFI_OK) {
    g_warning("marshal: libffi cannot prepare a call of %zu arguments", args->types.size());
    zunaui_marshal_arguments_free(args);
    return;
  }
  // Wide enough for any result: libffi widens small integers to ffi_arg.
  union {
    ffi_arg word;
    gint64 big;
    gdouble real;
    gpointer pointer;
  } result{};
  ffi_call(&cif, FFI_FN(function), &result, arg_pointers.data());
  // The result lies in the local union, so it outlasts the argument list.
  zunaui_marshal_arguments_free(args);
  if (has_result)
    zunaui_marshal_return_value(return_value, &result);
}
