"""kezbind: the C++ binding's class shapes, its conversions and its refusals."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
import kezbind  # noqa: E402

BINDING = os.path.normpath(os.path.join(HERE, "..", "..", "..", "binding"))

DEFINITIONS = """
enum KezDemoMode
  value KEZ_DEMO_MODE_OFF = 0
  value KEZ_DEMO_MODE_ON = 1

interface KezDemoListener
  slot on_event(int code, string text)

class KezDemoBase
  property label string

class KezDemoThing : KezDemoBase
  implements KezDemoListener
  property count int
  property big int64
  property peer object:KezDemoBase
  property mode enum:KezDemoMode default=KEZ_DEMO_MODE_OFF
  property element object:GstElement:GST_TYPE_ELEMENT

list KezDemoThingList of KezDemoThing
"""

HEADER = """
#define KEZ_API __attribute__((visibility("default")))
enum { KEZ_DEMO_LEVEL_LOW = 2, KEZ_DEMO_LEVEL_HIGH };
KEZ_API gchar *kez_demo_thing_describe(KezDemoThing *self,
                                       gboolean verbose);   /* spans two lines */
KEZ_API const gchar *kez_demo_thing_peek_name(KezDemoThing *self);
KEZ_API KezDemoThing *kez_demo_thing_find(const gchar *name);
KEZ_API KezDemoBase *kez_demo_thing_lend_peer(KezDemoThing *self);
KEZ_API gint kez_demo_thing_combine(gint a, gint b);
KEZ_API KezDemoThing *kez_demo_thing_merge(KezDemoThing *a, KezDemoThing *b);
KEZ_API void kez_demo_thing_hidden(KezDemoThing *self);
"""

TABLE = """
peek kez_demo_thing_lend_peer
static kez_demo_thing_merge
enum Kez::DemoMode KezDemoMode
enum Kez::DemoLevel KEZ_DEMO_LEVEL_LOW KEZ_DEMO_LEVEL_HIGH
enum Kez::NotLanded KEZ_NOT_LANDED_
leave kez_*_get_type type registration
leave kez_*_write_serialize GString
leave kez_*_replay_event GValueArray
leave kez_*_list_for_each C callback
"""

ENUM_RETYPES = """
retype kez_demo_thing_combine a Kez::DemoLevel
retype kez_demo_thing_combine result Kez::DemoLevel
retype kez_demo_listener_on_event code Kez::DemoMode
"""


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="kezbind")
        self.out = os.path.join(self.dir, "out")
        self.defs = self.write("kezdemo.kez", DEFINITIONS)
        self.header = self.write("kezdemo.h", HEADER)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def bind(self, header=HEADER, table=TABLE, hidden=("kez_demo_thing_hidden",)):
        self.write("kezdemo.h", header)
        tbl = self.write("kezbind.tbl", table)
        names = set(re.findall(r"\b(kez_\w+)\s*\(", header))
        # Everything the generated header declares is exported too.
        names |= {"kez_demo_thing_new", "kez_demo_thing_get_type", "kez_demo_base_new",
                  "kez_demo_listener_on_event", "kez_demo_thing_list_new",
                  "kez_demo_thing_list_append", "kez_demo_thing_list_get_at",
                  "kez_demo_thing_list_size"}
        return kezbind.bind(self.out, tbl, [self.defs], [self.header], names - set(hidden), 2)

    def read(self, name):
        with open(os.path.join(self.out, name)) as f:
            return f.read()

    def impl(self):
        return self.read("cxxkez_members0.cpp") + self.read("cxxkez_members1.cpp")


class Shapes(Fixture):
    def test_class_shape(self):
        self.bind()
        h = self.read("DemoThing.h")
        self.assertIn("class CXXKEZ_API DemoThing : public DemoBase, public DemoListener {", h)
        self.assertIn("  using Handle = ::KezDemoThing;", h)
        for member in ("explicit DemoThing(Handle *handle);", "DemoThing(const DemoThing &other);",
                       "DemoThing();", "virtual ~DemoThing();",
                       "DemoThing &operator=(const DemoThing &other);",
                       "bool operator==(const DemoThing &other) const;",
                       "static DemoThing *Null();", "int ref_count() const;",
                       "static bool is_demo_thing(const DemoBase *object);",
                       "std::string describe(bool verbose);", "std::string peek_name();",
                       "static Kez::DemoThing * find(const std::string & name);",
                       "static int combine(int a, int b);",
                       "static Kez::DemoThing * merge(Kez::DemoThing * a, Kez::DemoThing * b);",
                       "Property<int> count;", "Property<long> big;",
                       "Property<Kez::DemoBase> peer;", "Property<int> mode;",
                       "void update_handle(Handle *handle);", "Handle *handle_;"):
            self.assertIn(member, h)
        # Properties come before the own handle, in declaration order.
        self.assertLess(h.index("Property<int> count;"), h.index("Property<long> big;"))
        self.assertLess(h.index("Property<Kez::DemoBase> peer;"), h.index("Handle *handle_;"))
        # A GStreamer object has no class to hold it; a function not exported is not bound.
        self.assertNotIn("element", h)
        self.assertNotIn("hidden", h)
        self.assertIn("on_event(int code, const std::string & text);", self.read("DemoListener.h"))
        lst = self.read("DemoThingList.h")
        self.assertIn("void append(Kez::DemoThing *", lst)
        self.assertIn("Kez::DemoThing * get_at(", lst)

    def test_conversions(self):
        self.bind()
        c = self.impl()
        self.assertIn("return detail::take_string(kez_demo_thing_describe(", c)
        self.assertIn("(verbose ? 1 : 0)", c)
        self.assertIn("return detail::copy_string(kez_demo_thing_peek_name(", c)
        self.assertIn("return detail::wrap<Kez::DemoThing>(kez_demo_thing_find(", c)
        self.assertRegex(c, r"wrap<Kez::DemoThing>\(kez_demo_thing_find\(.*\), false\)")
        self.assertRegex(c, r"wrap<Kez::DemoBase>\(kez_demo_thing_lend_peer\(.*\), true\)")
        # Rebinding: base parts, then properties, then the new reference before the old goes.
        body = c[c.index("void DemoThing::update_handle"):]
        body = body[:body.index("\n}")]
        order = [body.index(x) for x in ("DemoBase::update_handle", "DemoListener::update_handle",
                                         'count.initialize("count"', "detail::ref(handle)",
                                         "detail::unref(handle_)", "handle_ = handle")]
        self.assertEqual(order, sorted(order))

    def test_enumerations(self):
        self.bind()
        e = self.read("cxxkezenums.h")
        self.assertIn("enum class DemoMode : int {\n  Off = 0,\n  On = 1,\n};", e)
        self.assertIn("enum class DemoLevel : int {\n  Low = 2,\n  High = 3,\n};", e)
        self.assertNotIn("NotLanded", e)

    def test_integers_carrying_an_enumeration(self):
        self.bind(table=TABLE + ENUM_RETYPES)
        h = self.read("DemoThing.h")
        self.assertIn('#include "cxxkezenums.h"', h)
        self.assertIn("static Kez::DemoLevel combine(Kez::DemoLevel a, int b);", h)
        c = self.impl()
        self.assertIn("return static_cast<Kez::DemoLevel>(kez_demo_thing_combine("
                      "static_cast<int>(a), b));", c)
        self.assertIn("gint kez_demo_thing_combine(gint, gint);", c)
        # The slot's wrapper member and the base's virtual method take the same type.
        self.assertIn("on_event(Kez::DemoMode code, const std::string & text);",
                      self.read("DemoListener.h"))
        base = self.read("DemoListenerBase.h")
        self.assertIn('#include "cxxkezenums.h"', base)
        self.assertIn("virtual void on_event(Kez::DemoMode code, const std::string & text) = 0;",
                      base)
        bases = "".join(self.read("cxxkez_bases%d.cpp" % k) for k in range(2))
        self.assertIn("base->on_event(static_cast<Kez::DemoMode>(code), arg1)", bases)
        # Without the table lines the same members stay int.
        self.bind()
        self.assertIn("static int combine(int a, int b);", self.read("DemoThing.h"))

    def test_umbrella_includes_bases_first(self):
        self.bind()
        u = self.read("cxxkez.h")
        self.assertLess(u.index('"DemoBase.h"'), u.index('"DemoThing.h"'))
        self.assertLess(u.index('"DemoListener.h"'), u.index('"DemoThing.h"'))

    def test_umbrella_compiles_alone(self):
        cxx = shutil.which(os.environ.get("CXX", "c++"))
        if not cxx:
            self.skipTest("no C++ compiler")
        self.bind()
        src = self.write("alone.cpp", '#include "cxxkez.h"\n')
        run = subprocess.run([cxx, "-std=c++20", "-Wall", "-Wextra", "-Werror", "-fsyntax-only",
                              "-I", self.out, "-I", BINDING, src], capture_output=True, text=True)
        self.assertEqual(0, run.returncode, run.stderr)


class Refusals(Fixture):
    def test_unmappable_type_names_the_function(self):
        bad = HEADER + "KEZ_API void kez_demo_thing_attach(KezDemoThing *self, GstElement *e);\n"
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(header=bad)
        self.assertIn("kez_demo_thing_attach", str(err.exception))
        self.assertIn("GstElement", str(err.exception))

    def test_unmappable_result_names_the_function(self):
        bad = HEADER + "KEZ_API GstCaps *kez_demo_thing_caps(KezDemoThing *self);\n"
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(header=bad)
        self.assertIn("kez_demo_thing_caps", str(err.exception))

    def test_left_out_function_is_skipped(self):
        bad = HEADER + "KEZ_API void kez_demo_thing_attach(KezDemoThing *self, GstElement *e);\n"
        self.bind(header=bad, table=TABLE + "leave kez_demo_thing_attach GStreamer element\n")
        self.assertNotIn("attach", self.read("DemoThing.h"))

    def test_name_clash_with_a_property(self):
        bad = HEADER + "KEZ_API gint kez_demo_thing_count(KezDemoThing *self);\n"
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(header=bad)
        self.assertIn("kez_demo_thing_count", str(err.exception))

    def test_peek_needs_an_object_result(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table=TABLE + "peek kez_demo_thing_combine\n")
        self.assertIn("kez_demo_thing_combine is marked peek", str(err.exception))

    def test_interface_base_has_a_method_per_slot_in_order(self):
        self.bind()
        header = self.read("DemoListenerBase.h")
        self.assertIn("class CXXKEZ_API DemoListenerBase : public DemoListener", header)
        self.assertIn("virtual void on_event(int code, const std::string & text) = 0;", header)
        bases = "".join(self.read("cxxkez_bases%d.cpp" % k) for k in range(2))
        self.assertIn('"KezDemoListenerBase"', bases)
        self.assertIn("slots->on_event = DemoListenerBase_on_event;", bases)

    def test_enumeration_line_that_matches_nothing(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table=TABLE + "retype kez_demo_thing_combine c Kez::DemoLevel\n")
        self.assertIn("retype kez_demo_thing_combine c Kez::DemoLevel", str(err.exception))

    def test_enumeration_of_a_non_integer(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table=TABLE + "retype kez_demo_thing_find name Kez::DemoLevel\n")
        self.assertIn("the argument name of kez_demo_thing_find", str(err.exception))
        self.assertIn("not an integer", str(err.exception))

    def test_enumeration_without_values(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table=TABLE + "retype kez_demo_thing_combine a Kez::NotLanded\n")
        self.assertIn("Kez::NotLanded", str(err.exception))

    def test_base_of_an_unknown_class_names_it(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table=TABLE + "base KezNoSuchThing\n")
        self.assertIn("base KezNoSuchThing names no framework class", str(err.exception))

    def test_bad_table_line(self):
        with self.assertRaises(kezbind.BindError) as err:
            self.bind(table="peek\n")
        self.assertIn("kezbind.tbl:1", str(err.exception))


if __name__ == "__main__":
    unittest.main()
