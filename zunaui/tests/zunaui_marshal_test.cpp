// The generic marshaller calls handlers exactly as GLib's own generic marshaller does, for
// every signature the conference UI uses, results wider than 32 bits included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunaui-marshal.h"

namespace {

// What a handler saw, as text, so that two runs compare in one assertion.
std::string seen;

// The handlers print this address but never read through it, so it need not point at real memory.
// Its set bits lie above and below bit 32, so a marshaller that cut it to 32 bits would change the
// text.
const gpointer kData = reinterpret_cast<gpointer>(0x5eed0000d0d0ULL);

std::string hex(gconstpointer p) {
  char text[32];
  g_snprintf(text, sizeof text, "%p", p);
  return text;
}

gboolean on_weight(gpointer self, gfloat weight, gpointer data) {
  seen = hex(self) + " " + std::to_string(weight) + " " + hex(data);
  return weight > 0.5f;
}
gdouble on_double(gpointer self, gdouble value, gpointer data) {
  seen = hex(self) + " " + std::to_string(value) + " " + hex(data);
  return value * -2.5;
}
// The exclusive or touches bits at both ends of the word. For the table's argument,
// 0xfedcba9876543211 in two's complement, the result is 0x8edcba9876543210, so a result cut to 32
// bits cannot pass for the full one.
gint64 on_int64(gpointer self, gint64 value, gpointer data) {
  seen = hex(self) + " " + std::to_string(value) + " " + hex(data);
  return value ^ G_GINT64_CONSTANT(0x7000000000000001);
}
GObject *on_object(gpointer self, GObject *object, gpointer data) {
  seen = hex(self) + " " + hex(object) + " " + hex(data);
  // The extra reference belongs to the caller. The marshaller hands it to the result value and
  // run() drops it with g_value_unset; without the g_object_ref, that unset would take away a
  // reference the test itself holds.
  return G_OBJECT(g_object_ref(object));
}
gpointer on_pointer(gpointer self, gpointer pointer, gpointer data) {
  seen = hex(self) + " " + hex(pointer) + " " + hex(data);
  return pointer;
}
// A swapped closure passes the user data first and the instance last, so the parameter order here
// is the reverse of the other handlers at both ends.
void on_swapped(gpointer data, gint value, const gchar *text, gpointer self) {
  seen = hex(data) + " " + std::to_string(value) + " " + text + " " + hex(self);
}
void on_none(gpointer self, gpointer data) { seen = hex(self) + " " + hex(data); }
// More arguments than registers, of every width.
gint on_many(gpointer self, gchar c, guchar uc, gboolean b, gint i, guint u, glong l, gulong ul,
             gint64 i64, guint64 u64, gfloat f, gdouble d, const gchar *s, gfloat f2, gdouble d2,
             gint64 i64b, gpointer data) {
  // std::to_string promotes the two character types to int, so they appear as numbers such as -5
  // and 250 rather than as raw bytes.
  seen = hex(self) + " " + std::to_string(c) + " " + std::to_string(uc) + " " +
         std::to_string(b) + " " + std::to_string(i) + " " + std::to_string(u) + " " +
         std::to_string(l) + " " + std::to_string(ul) + " " + std::to_string(i64) + " " +
         std::to_string(u64) + " " + std::to_string(f) + " " + std::to_string(d) + " " + s +
         " " + std::to_string(f2) + " " + std::to_string(d2) + " " + std::to_string(i64b) + " " +
         hex(data);
  return -7;
}

// One row of the table: a handler, its return type, and a builder for matching arguments.
// G_TYPE_NONE as the result makes run() pass no return value at all.
struct Signature {
  const char *name;
  GCallback handler;
  GType result;
  bool swap;
  // Builds a fresh list per run, instance first and without the user data, which the closure adds
  // itself. The caller owns the values and must unset them.
  std::vector<GValue> (*arguments)(GObject *self, GObject *other);
};

// GValue is a plain struct, so returning it or putting it in a vector copies its bits without
// taking new references. Just one of those copies may be unset; here that is the one in the vector
// run() receives.
GValue value_of(GType type) {
  GValue v = G_VALUE_INIT;
  g_value_init(&v, type);
  return v;
}

GValue instance(GObject *self) {
  GValue v = value_of(G_TYPE_OBJECT);
  // The value takes its own reference to the object, which run() gives back when it unsets the
  // arguments.
  g_value_set_object(&v, self);
  return v;
}

const Signature kSignatures[] = {
    {"float to boolean", G_CALLBACK(on_weight), G_TYPE_BOOLEAN, false,
     [](GObject *self, GObject *) {
       GValue w = value_of(G_TYPE_FLOAT);
       g_value_set_float(&w, 0.75f);
       return std::vector<GValue>{instance(self), w};
     }},
    {"double", G_CALLBACK(on_double), G_TYPE_DOUBLE, false,
     [](GObject *self, GObject *) {
       GValue d = value_of(G_TYPE_DOUBLE);
       g_value_set_double(&d, 1e-300);
       return std::vector<GValue>{instance(self), d};
     }},
    {"int64", G_CALLBACK(on_int64), G_TYPE_INT64, false,
     [](GObject *self, GObject *) {
       GValue i = value_of(G_TYPE_INT64);
       g_value_set_int64(&i, G_GINT64_CONSTANT(-0x123456789abcdef));
       return std::vector<GValue>{instance(self), i};
     }},
    {"object", G_CALLBACK(on_object), G_TYPE_OBJECT, false,
     [](GObject *self, GObject *other) {
       GValue o = value_of(G_TYPE_OBJECT);
       g_value_set_object(&o, other);
       return std::vector<GValue>{instance(self), o};
     }},
    {"pointer", G_CALLBACK(on_pointer), G_TYPE_POINTER, false,
     [](GObject *self, GObject *) {
       GValue p = value_of(G_TYPE_POINTER);
       g_value_set_pointer(&p, reinterpret_cast<gpointer>(0xfedcba9876543210ULL));
       return std::vector<GValue>{instance(self), p};
     }},
    {"swapped", G_CALLBACK(on_swapped), G_TYPE_NONE, true,
     [](GObject *self, GObject *) {
       GValue i = value_of(G_TYPE_INT);
       g_value_set_int(&i, -42);
       GValue s = value_of(G_TYPE_STRING);
       g_value_set_string(&s, "text");
       return std::vector<GValue>{instance(self), i, s};
     }},
    {"none", G_CALLBACK(on_none), G_TYPE_NONE, false,
     [](GObject *self, GObject *) { return std::vector<GValue>{instance(self)}; }},
    {"many", G_CALLBACK(on_many), G_TYPE_INT, false,
     [](GObject *self, GObject *) {
       // The instance and the fifteen values added below must follow the parameters of on_many in
       // number, type and order, since the marshaller derives the call from the types of these
       // values and cannot check them against the handler.
       std::vector<GValue> v{instance(self)};
       auto add = [&v](GType type, auto set) {
         GValue x = value_of(type);
         set(&x);
         v.push_back(x);
       };
       add(G_TYPE_CHAR, [](GValue *x) { g_value_set_schar(x, -5); });
       add(G_TYPE_UCHAR, [](GValue *x) { g_value_set_uchar(x, 250); });
       add(G_TYPE_BOOLEAN, [](GValue *x) { g_value_set_boolean(x, TRUE); });
       // From here the integers sit at or next to the limits of their types, so a lost sign or a
       // dropped upper half alters the printed number.
       add(G_TYPE_INT, [](GValue *x) { g_value_set_int(x, G_MININT); });
       add(G_TYPE_UINT, [](GValue *x) { g_value_set_uint(x, G_MAXUINT); });
       add(G_TYPE_LONG, [](GValue *x) { g_value_set_long(x, G_MINLONG); });
       add(G_TYPE_ULONG, [](GValue *x) { g_value_set_ulong(x, G_MAXULONG); });
       add(G_TYPE_INT64, [](GValue *x) { g_value_set_int64(x, G_MININT64 + 3); });
       add(G_TYPE_UINT64, [](GValue *x) { g_value_set_uint64(x, G_MAXUINT64 - 3); });
       // The fractions used in this list are exact in binary, so float and double print without
       // rounding noise.
       add(G_TYPE_FLOAT, [](GValue *x) { g_value_set_float(x, -1.5f); });
       add(G_TYPE_DOUBLE, [](GValue *x) { g_value_set_double(x, 2.25); });
       add(G_TYPE_STRING, [](GValue *x) { g_value_set_string(x, "many"); });
       add(G_TYPE_FLOAT, [](GValue *x) { g_value_set_float(x, 8.125f); });
       add(G_TYPE_DOUBLE, [](GValue *x) { g_value_set_double(x, -1e10); });
       add(G_TYPE_INT64, [](GValue *x) { g_value_set_int64(x, 77); });
       return v;
     }},
};

// Runs one signature through `marshal`; returns what the handler saw and the result as text.
std::string run(const Signature &sig, GClosureMarshal marshal, GObject *self, GObject *other) {
  GClosure *closure = sig.swap ? g_cclosure_new_swap(sig.handler, kData, nullptr)
                               : g_cclosure_new(sig.handler, kData, nullptr);
  // A new closure has one floating reference. Taking a second and sinking the first leaves exactly
  // one, which belongs to this function and goes with the g_closure_unref at the end.
  g_closure_ref(closure);
  g_closure_sink(closure);
  g_closure_set_marshal(closure, marshal);
  std::vector<GValue> values = sig.arguments(self, other);
  // For a signature without a result this stays zeroed, so G_IS_VALUE is false below, the result
  // is shown as "-" and nothing is unset.
  GValue result = G_VALUE_INIT;
  if (sig.result != G_TYPE_NONE)
    g_value_init(&result, sig.result);
  // The text is shared by the handlers and would otherwise survive from the previous run, hiding a
  // handler that was never called.
  seen.clear();
  g_closure_invoke(closure, sig.result != G_TYPE_NONE ? &result : nullptr,
                   static_cast<guint>(values.size()), values.data(), nullptr);
  gchar *shown = G_IS_VALUE(&result) ? g_strdup_value_contents(&result) : g_strdup("-");
  // The text is put together before the values are unset, while the result still holds whatever it
  // refers to.
  std::string out = seen + " => " + shown;
  g_free(shown);
  if (G_IS_VALUE(&result))
    g_value_unset(&result);
  for (GValue &v : values)
    g_value_unset(&v);
  g_closure_unref(closure);
  return out;
}

TEST(ZunauiMarshal, MatchesGLibGenericMarshaller) {
  GObject *self = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  GObject *other = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  for (const Signature &sig : kSignatures) {
    std::string ours = run(sig, zunaui_marshal_generic, self, other);
    std::string reference = run(sig, g_cclosure_marshal_generic, self, other);
    EXPECT_EQ(ours, reference) << sig.name;
    // At this point the text comes from the second run, through GLib's marshaller; the comparison
    // above ties the first run to it. Without this check, two runs that both skipped the handler
    // would compare equal.
    EXPECT_FALSE(seen.empty()) << sig.name << ": handler not called";
  }
  // The returned object reference was taken over by the result and released with it.
  EXPECT_EQ(other->ref_count, 1u);
  g_object_unref(other);
  g_object_unref(self);
}

TEST(ZunauiMarshal, SwappedAndPlainResultsAsExpected) {
  GObject *self = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // The rows are picked by position: 5 is "swapped", 0 "float to boolean" and 2 "int64". Inserting
  // a row before them shifts these numbers. Their builders ignore the second object, which is why
  // it may be null here.
  std::string out = run(kSignatures[5], zunaui_marshal_generic, self, nullptr);
  EXPECT_EQ(out, hex(kData) + " -42 text " + hex(self) + " => -");
  out = run(kSignatures[0], zunaui_marshal_generic, self, nullptr);
  EXPECT_EQ(out, hex(self) + " 0.750000 " + hex(kData) + " => TRUE");
  out = run(kSignatures[2], zunaui_marshal_generic, self, nullptr);
  // This checks the result against a number worked out in the test instead of against GLib, so a
  // mistake common to both marshallers would still show.
  EXPECT_NE(out.find("=> " + std::to_string(G_GINT64_CONSTANT(-0x123456789abcdef) ^
                                            G_GINT64_CONSTANT(0x7000000000000001))),
            std::string::npos)
      << out;
  g_object_unref(self);
}

}  // namespace
