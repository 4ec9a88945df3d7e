#!/usr/bin/env python3
"""kezgen: generates the companions of the framework's GObject types.

    kezgen.py types DEFINITION.kez OUTDIR [--marshal-list FILE]
        writes OUTDIR/<stem>.gen.h, OUTDIR/<stem>.priv.h and OUTDIR/<stem>.gen.cpp
    kezgen.py marshal LIST OUTDIR NAME
        writes OUTDIR/NAME.gen.h and OUTDIR/NAME.gen.cpp with the signal marshallers

The definition format is described in README.md beside this file.
Standard library only: it runs at build time on a bare Debian.
"""

import os
import re
import sys


class DefinitionError(Exception):
    pass


# ---------------------------------------------------------------- names

def snake(name):
    """KezH264VideoParams -> kez_h264_video_params; KezLogRecord -> kez_log_record."""
    out = []
    for i, ch in enumerate(name):
        if ch.isupper():
            prev = name[i - 1] if i else ""
            nxt = name[i + 1] if i + 1 < len(name) else ""
            if i and (prev.islower() or prev.isdigit() or (prev.isupper() and nxt.islower())):
                out.append("_")
            out.append(ch.lower())
        else:
            out.append(ch)
    return "".join(out)


def split_namespace(name):
    """KezLogRecord -> ("Kez", "LogRecord")."""
    m = re.match(r"^([A-Z][a-z0-9]*)([A-Z].*)$", name)
    if not m:
        raise DefinitionError("type name %r needs a namespace and a name, like KezFoo" % name)
    return m.group(1), m.group(2)


def type_macro(name):
    ns, rest = split_namespace(name)
    return "%s_TYPE_%s" % (ns.upper(), snake(rest).upper())


def cast_macro(name):
    return snake(name).upper()


def c_ident(prop_name):
    return prop_name.replace("-", "_")


def header_stem(name):
    return name.lower()


# ---------------------------------------------------------------- value types

class VType:
    """One value type usable for a property, a slot argument or a signal argument."""

    def __init__(self, spec, where):
        self.spec = spec
        self.kind, _, rest = spec.partition(":")
        self.foreign_macro = None
        self.name = None
        if self.kind in ("object", "enum", "flags"):
            if not rest:
                raise DefinitionError("%s: %s needs a type name (%s:KezFoo)" % (where, self.kind, self.kind))
            self.name, _, macro = rest.partition(":")
            if macro:
                self.foreign_macro = macro
            elif self.name == "GObject":
                self.foreign_macro = "G_TYPE_OBJECT"
            split_namespace(self.name)
        elif self.kind == "boxed":
            self.name, _, macro = rest.partition(":")
            if not self.name or not macro:
                raise DefinitionError("%s: boxed needs a C type and a GType macro (boxed:GstCaps:GST_TYPE_CAPS)" % where)
            self.foreign_macro = macro
        elif self.kind not in SCALARS or rest:
            raise DefinitionError("%s: unknown type %r" % (where, spec))

    # C type of a parameter, of a stored field and of a result
    @property
    def param(self):
        if self.kind in SCALARS:
            return SCALARS[self.kind][0]
        if self.kind in ("enum", "flags"):
            return self.name
        return self.name + " *"

    @property
    def field(self):
        if self.kind == "string":
            return "gchar *"
        return self.param

    @property
    def result(self):
        return "gchar *" if self.kind == "string" else self.param

    @property
    def gtype(self):
        if self.kind in SCALARS:
            return SCALARS[self.kind][1]
        if self.foreign_macro:
            return self.foreign_macro
        return type_macro(self.name)

    @property
    def value_gtype(self):
        """The GType a dispatcher event carries: enums travel as int."""
        if self.kind in ("enum", "flags"):
            return "G_TYPE_INT"
        return self.gtype

    @property
    def is_framework(self):
        return self.kind in ("object", "enum", "flags") and not self.foreign_macro

    @property
    def marshal_name(self):
        return {"int": "INT", "uint": "UINT", "int64": "INT64", "uint64": "UINT64",
                "boolean": "BOOLEAN", "float": "FLOAT", "double": "DOUBLE", "string": "STRING",
                "pointer": "POINTER", "object": "OBJECT", "enum": "ENUM", "flags": "FLAGS",
                "boxed": "BOXED"}[self.kind]

    def set_value(self, gvalue, expr):
        k = self.kind
        if k in ("enum", "flags"):
            return "g_value_set_%s(%s, %s)" % (k, gvalue, expr)
        return "g_value_set_%s(%s, %s)" % (GVALUE_SUFFIX[k], gvalue, expr)

    def take_value(self, gvalue):
        """Expression giving an owned copy of the GValue's content."""
        return self._value_expr(gvalue, "dup")

    def peek_value(self, gvalue):
        """Expression borrowing the GValue's content."""
        return self._value_expr(gvalue, "get")

    def _value_expr(self, gvalue, access):
        # Owned kinds are read with g_value_dup_* or g_value_get_*; plain values only get.
        k = self.kind
        if k == "string":
            return "g_value_%s_string(%s)" % (access, gvalue)
        if k in ("object", "boxed"):
            return "(%s)g_value_%s_%s(%s)" % (self.param, access, k, gvalue)
        if k in ("enum", "flags"):
            return "(%s)g_value_get_%s(%s)" % (self.name, k, gvalue)
        return "g_value_get_%s(%s)" % (GVALUE_SUFFIX[k], gvalue)

    def free(self, expr):
        """Statement releasing an owned field, or None."""
        if self.kind == "string":
            return "g_free(%s)" % expr
        if self.kind == "object":
            return "g_clear_object(&%s)" % expr
        if self.kind == "boxed":
            return "if (%s) g_boxed_free(%s, %s)" % (expr, self.gtype, expr)
        return None


# kind -> (C type, GType, default default)
SCALARS = {
    "int": ("gint", "G_TYPE_INT", "0"),
    "uint": ("guint", "G_TYPE_UINT", "0"),
    "int64": ("gint64", "G_TYPE_INT64", "0"),
    "uint64": ("guint64", "G_TYPE_UINT64", "0"),
    "boolean": ("gboolean", "G_TYPE_BOOLEAN", "FALSE"),
    "float": ("gfloat", "G_TYPE_FLOAT", "0.0"),
    "double": ("gdouble", "G_TYPE_DOUBLE", "0.0"),
    "string": ("const gchar *", "G_TYPE_STRING", "NULL"),
    "pointer": ("gpointer", "G_TYPE_POINTER", "NULL"),
}
GVALUE_SUFFIX = {"int": "int", "uint": "uint", "int64": "int64", "uint64": "uint64",
                 "boolean": "boolean", "float": "float", "double": "double", "string": "string",
                 "pointer": "pointer", "object": "object", "boxed": "boxed"}
# Types the serialize writer writes, with their stream primitive.
SERIALIZED = {"int": "kez_stream_write_int", "uint": "kez_stream_write_uint",
              "uint64": "kez_stream_write_uint64", "boolean": "kez_stream_write_boolean",
              "float": "kez_stream_write_float", "string": "kez_stream_write_string"}
# Marshallers GLib ships itself.
GLIB_MARSHALLERS = {
    "VOID:VOID", "VOID:BOOLEAN", "VOID:CHAR", "VOID:UCHAR", "VOID:INT", "VOID:UINT", "VOID:LONG",
    "VOID:ULONG", "VOID:ENUM", "VOID:FLAGS", "VOID:FLOAT", "VOID:DOUBLE", "VOID:STRING",
    "VOID:PARAM", "VOID:BOXED", "VOID:POINTER", "VOID:OBJECT", "VOID:VARIANT", "VOID:UINT,POINTER",
    "BOOLEAN:FLAGS", "STRING:OBJECT,POINTER", "BOOLEAN:BOXED,BOXED",
}


# ---------------------------------------------------------------- definition model

class Property:
    FLAGS = {"readonly", "writeonly", "construct", "construct-only", "noserialize", "noequal",
             "byref", "custom", "accessors"}

    def __init__(self, words, where):
        if len(words) < 2:
            raise DefinitionError("%s: property needs a name and a type" % where)
        self.name = words[0]
        if not re.match(r"^[a-z][a-z0-9]*(-[a-z0-9]+)*$", self.name):
            raise DefinitionError("%s: property name %r must be lower case with hyphens" % (where, self.name))
        self.ident = c_ident(self.name)
        self.type = VType(words[1], where)
        self.flags = set()
        self.default = self.min = self.max = None
        for w in words[2:]:
            key, eq, val = w.partition("=")
            if eq:
                if key not in ("default", "min", "max"):
                    raise DefinitionError("%s: unknown property option %r" % (where, w))
                setattr(self, key, val)
            elif w in Property.FLAGS:
                self.flags.add(w)
            else:
                raise DefinitionError("%s: unknown property flag %r" % (where, w))
        if "readonly" in self.flags and ({"construct", "construct-only"} & self.flags):
            raise DefinitionError("%s: a construct property must be writable" % where)
        if self.type.kind == "enum" and self.default is None:
            raise DefinitionError("%s: an enum property needs default=ENUMERATOR" % where)

    @property
    def is_construct(self):
        return bool({"construct", "construct-only"} & self.flags)


class Arg:
    def __init__(self, text, where):
        parts = text.split()
        if len(parts) != 2:
            raise DefinitionError("%s: argument %r must be 'type name'" % (where, text))
        self.type = VType(parts[0], where)
        self.name = parts[1]
        if not re.match(r"^[a-z_][a-z0-9_]*$", self.name):
            raise DefinitionError("%s: argument name %r" % (where, self.name))


def parse_call(rest, where, what):
    """name(type a, type b) [-> type] [flags...]"""
    m = re.match(r"^([a-z][a-z0-9_-]*)\s*\(([^)]*)\)\s*(?:->\s*(\S+))?\s*(.*)$", rest)
    if not m:
        raise DefinitionError("%s: %s must look like name(type arg, ...) [-> type]" % (where, what))
    args = [Arg(a.strip(), where) for a in m.group(2).split(",") if a.strip()]
    ret = VType(m.group(3), where) if m.group(3) and m.group(3) != "void" else None
    return m.group(1), args, ret, m.group(4).split()


class Slot:
    def __init__(self, rest, where):
        self.name, self.args, self.ret, flags = parse_call(rest, where, "slot")
        if not re.match(r"^[a-z][a-z0-9_]*$", self.name):
            raise DefinitionError("%s: slot name %r" % (where, self.name))
        for f in flags:
            if f != "noop":
                raise DefinitionError("%s: unknown slot flag %r" % (where, f))
        self.noop = "noop" in flags
        if self.noop and self.ret:
            raise DefinitionError("%s: a noop slot returns nothing" % where)


class Signal:
    RUN = {"run-first": "G_SIGNAL_RUN_FIRST", "run-last": "G_SIGNAL_RUN_LAST",
           "run-cleanup": "G_SIGNAL_RUN_CLEANUP", "no-recurse": "G_SIGNAL_NO_RECURSE",
           "detailed": "G_SIGNAL_DETAILED", "action": "G_SIGNAL_ACTION", "no-hooks": "G_SIGNAL_NO_HOOKS"}

    def __init__(self, rest, where):
        self.name, self.args, self.ret, flags = parse_call(rest, where, "signal")
        if "_" in self.name:
            raise DefinitionError("%s: signal names use hyphens" % where)
        self.ident = c_ident(self.name)
        # The first handler's answer is the signal's result; later handlers are not run.
        self.first_wins = "first-wins" in flags
        flags = [f for f in flags if f != "first-wins"]
        if self.first_wins and not self.ret:
            raise DefinitionError("%s: first-wins needs a signal that returns a value" % where)
        for f in flags:
            if f not in Signal.RUN:
                raise DefinitionError("%s: unknown signal flag %r" % (where, f))
        if not {"run-first", "run-last", "run-cleanup"} & set(flags):
            flags.append("run-last")
        self.flags = [Signal.RUN[f] for f in flags]

    @property
    def marshal_key(self):
        ret = self.ret.marshal_name if self.ret else "VOID"
        return "%s:%s" % (ret, ",".join(a.type.marshal_name for a in self.args) or "VOID")


class TypeDef:
    KINDS = ("class", "value", "listener", "interface", "list", "enum", "flags")
    HOOKS = ("init", "constructed", "dispose", "finalize", "class_init")

    def __init__(self, kind, name, parent, where):
        self.kind, self.name, self.where = kind, name, where
        self.ns, self.short = split_namespace(name)
        self.prefix = snake(name)
        self.parent = parent or ("GObject" if kind not in ("enum", "flags") else None)
        self.parent_macro = None
        self.parent_header = None
        self.element = self.short
        self.serialize = "fields"
        self.abstract = self.mutex = self.closable = False
        self.hooks = set()
        self.includes = []
        self.private_includes = []
        self.implements = []
        self.new = "generated"
        self.fields = []
        self.properties = []
        self.slots = []
        self.signals = []
        self.values = []  # enum/flags: (name, number, nick)
        self.element_type = None  # list
        self.list_copy = self.list_equal = False
        self.prerequisite = "GObject"

    @property
    def macro(self):
        return cast_macro(self.name)

    @property
    def tmacro(self):
        return type_macro(self.name)


def parse(path):
    types = []
    cur = None
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    for no, raw in enumerate(lines, 1):
        where = "%s:%d" % (path, no)
        try:
            cur = parse_line(types, cur, raw, where)
        except DefinitionError as e:
            if str(e).startswith(path + ":"):
                raise
            raise DefinitionError("%s: %s" % (where, e)) from None
    own = {t.name for t in types}
    for t in types:
        check(t)
        if t.parent in own:
            t.parent_header = None  # defined above it in the same header
    return types


def parse_line(types, cur, raw, where):
    line = raw.split("#", 1)[0].rstrip()
    if not line.strip():
        return cur
    words = line.split()
    if not raw[0].isspace():
        kind = words[0]
        if kind not in TypeDef.KINDS:
            raise DefinitionError("%s: expected one of %s, got %r" % (where, ", ".join(TypeDef.KINDS), kind))
        if len(words) < 2:
            raise DefinitionError("%s: %s needs a type name" % (where, kind))
        parent = None
        rest = words[2:]
        if kind == "list":
            if len(rest) < 2 or rest[0] != "of":
                raise DefinitionError("%s: list NAME of ELEMENT [copy] [equal]" % where)
        elif rest:
            if rest[0] != ":" or len(rest) < 2:
                raise DefinitionError("%s: expected ': Parent' after the type name" % where)
            parent = rest[1]
            if len(rest) > 2:
                raise DefinitionError("%s: unexpected %r" % (where, " ".join(rest[2:])))
        cur = TypeDef(kind, words[1], parent, where)
        if kind == "list":
            cur.element_type = rest[1]
            split_namespace(cur.element_type)
            for w in rest[2:]:
                if w == "copy":
                    cur.list_copy = True
                elif w == "equal":
                    cur.list_equal = True
                else:
                    raise DefinitionError("%s: unknown list option %r" % (where, w))
            if cur.list_equal and not cur.list_copy:
                raise DefinitionError("%s: a list with equal is a list of values and needs copy too" % where)
        if kind in ("interface", "listener") and parent:
            raise DefinitionError("%s: %s types derive from GObject only" % (where, kind))
        types.append(cur)
        return cur
    if cur is None:
        raise DefinitionError("%s: indented line outside a type" % where)
    d, rest = words[0], line.strip()[len(words[0]):].strip()
    k = cur.kind
    classlike = k in ("class", "value", "listener")
    if d == "property" and classlike:
        cur.properties.append(Property(rest.split(), where))
    elif d == "slot" and k in ("class", "value", "listener", "interface"):
        s = Slot(rest, where)
        if k == "interface" and s.noop:
            raise DefinitionError("%s: interface slots have no default" % where)
        cur.slots.append(s)
    elif d == "signal" and k in ("class", "value", "listener", "interface"):
        cur.signals.append(Signal(rest, where))
    elif d == "field" and classlike:
        decl = rest.rstrip(";").strip()
        if not decl:
            raise DefinitionError("%s: field needs a C++ declaration" % where)
        cur.fields.append(decl)
    elif d == "value" and k in ("enum", "flags"):
        m = re.match(r"^([A-Z][A-Z0-9_]*)\s*=\s*(-?(?:0x[0-9a-fA-F]+|\d+))(?:\s+([a-z0-9-]+))?$", rest)
        if not m:
            raise DefinitionError("%s: value NAME = NUMBER [nick]" % where)
        nick = m.group(3) or m.group(1).lower().replace("_", "-")
        cur.values.append((m.group(1), m.group(2), nick))
    elif d == "prefix":
        cur.prefix = rest
    elif d == "element" and k != "interface":
        cur.element = rest
    elif d == "serialize" and classlike:
        if rest not in ("fields", "empty", "custom"):
            raise DefinitionError("%s: serialize fields|empty|custom" % where)
        cur.serialize = rest
    elif d == "abstract" and k in ("class", "value"):
        cur.abstract = True
    elif d == "mutex" and classlike:
        cur.mutex = True
    elif d == "closable" and classlike:
        cur.closable = True
    elif d == "hooks" and classlike:
        for h in rest.split():
            if h not in TypeDef.HOOKS:
                raise DefinitionError("%s: unknown hook %r (one of %s)" % (where, h, ", ".join(TypeDef.HOOKS)))
            cur.hooks.add(h)
    elif d == "include":
        cur.includes.append(rest)
    elif d == "private-include" and classlike:
        cur.private_includes.append(rest)
    elif d == "implements" and classlike:
        cur.implements.extend(rest.split())
    elif d == "new" and k in ("class", "value", "listener"):
        if rest not in ("generated", "custom", "none"):
            raise DefinitionError("%s: new generated|custom|none" % where)
        cur.new = rest
    elif d == "parent-type" and classlike:
        cur.parent_macro = rest
    elif d == "parent-header" and classlike:
        cur.parent_header = rest
    elif d == "prerequisite" and k == "interface":
        cur.prerequisite = rest
    else:
        raise DefinitionError("%s: %r is not a directive of a %s" % (where, d, k))
    return cur


def check(t):
    names = set()
    for p in t.properties:
        if p.name in names:
            raise DefinitionError("%s: property %r declared twice" % (t.where, p.name))
        names.add(p.name)
    if t.kind == "listener":
        disp = [p for p in t.properties if p.name == "dispatcher"]
        if disp and (disp[0].type.kind != "object" or disp[0].type.name != "KezDispatcher"):
            raise DefinitionError("%s: a listener's dispatcher property is object:KezDispatcher" % t.where)
        for s in t.slots:
            if s.ret:
                raise DefinitionError("%s: listener slots return nothing (%s)" % (t.where, s.name))
    if t.kind in ("enum", "flags") and not t.values:
        raise DefinitionError("%s: %s without values" % (t.where, t.kind))
    if t.kind == "value" and any(p.type.kind == "pointer" for p in t.properties):
        for p in t.properties:
            if p.type.kind == "pointer" and "noequal" not in p.flags:
                raise DefinitionError("%s: a pointer property of a value type needs noequal" % t.where)
    if t.abstract and t.new == "generated":
        t.new = "none"
    if t.kind not in ("class", "value", "listener"):
        return
    if t.parent != "GObject" and not t.parent_macro:
        t.parent_macro = type_macro(t.parent)
    if t.parent != "GObject" and not t.parent_header:
        t.parent_header = '"%s.gen.h"' % header_stem(t.parent)


# ---------------------------------------------------------------- emitter helpers

class Out:
    def __init__(self):
        self.lines = []

    def __call__(self, text=""):
        self.lines.append(text)

    def text(self):
        return "\n".join(self.lines) + "\n"


def fwd_typedefs(out, names):
    for n in sorted(names):
        out("typedef struct _%s %s;" % (n, n))


def slot_proto(t, s, name):
    params = ["%s *self" % t.name] + ["%s%s" % (pad(a.type.param), a.name) for a in s.args]
    ret = s.ret.result if s.ret else "void"
    return "%s %s(%s)" % (ret, name, ", ".join(params))


def pad(ctype):
    return ctype if ctype.endswith("*") else ctype + " "


def slot_field(t, s):
    params = ["%s *self" % t.name] + ["%s%s" % (pad(a.type.param), a.name) for a in s.args]
    ret = s.ret.result if s.ret else "void"
    return "%s (*%s)(%s);" % (ret, s.name, ", ".join(params))


def referenced_types(t):
    """Framework type names the generated code refers to by pointer or get_type."""
    refs = set()
    for p in t.properties:
        if p.type.kind in ("object",) and p.type.name != "GObject":
            refs.add(p.type.name)
    for s in t.slots + t.signals:
        for a in s.args + ([s.ret] if s.ret else []):
            if isinstance(a, Arg):
                a = a.type
            if a.kind == "object" and a.name != "GObject":
                refs.add(a.name)
    refs.discard(t.name)
    return refs


def extern_decls(out, t):
    """Prototypes of other types' generated functions, so no header coupling is needed."""
    seen = set()

    def decl(text):
        if text not in seen:
            seen.add(text)
            out('extern "C" %s;' % text)

    for p in t.properties:
        vt = p.type
        if vt.is_framework:
            decl("GType %s_get_type(void)" % snake(vt.name))
            if t.kind == "value" and vt.kind == "object" and "byref" not in p.flags:
                decl("%s *%s_copy(%s *self)" % (vt.name, snake(vt.name), vt.name))
                if "noequal" not in p.flags:
                    decl("gboolean %s_is_equal(%s *lhs, %s *rhs)" % (snake(vt.name), vt.name, vt.name))
    for s in t.slots + t.signals:
        for vt in [a.type for a in s.args] + ([s.ret] if s.ret else []):
            if vt.is_framework:
                decl("GType %s_get_type(void)" % snake(vt.name))
    for i in t.implements:
        decl("GType %s_get_type(void)" % snake(i))
    if t.kind == "list":
        e = t.element_type
        decl("GType %s_get_type(void)" % snake(e))
        if t.list_copy:
            decl("%s *%s_copy(%s *self)" % (e, snake(e), e))
        if t.list_equal:
            decl("gboolean %s_is_equal(%s *lhs, %s *rhs)" % (snake(e), e, e))
    if t.kind == "interface" and t.prerequisite != "GObject":
        decl("GType %s_get_type(void)" % snake(t.prerequisite))


# ---------------------------------------------------------------- header (public)

def emit_public(t, out):
    if t.kind in ("enum", "flags"):
        out("typedef enum {")
        for n, v, _ in t.values:
            out("  %s = %s," % (n, v))
        out("} %s;" % t.name)
        out("#define %s (%s_get_type())" % (t.tmacro, t.prefix))
        out("KEZ_API GType %s_get_type(void) G_GNUC_CONST;" % t.prefix)
        out()
        return
    P, M = t.prefix, t.macro
    out("#define %s (%s_get_type())" % (t.tmacro, P))
    out("#define %s(obj) (G_TYPE_CHECK_INSTANCE_CAST((obj), %s, %s))" % (M, t.tmacro, t.name))
    ns, rest = split_namespace(t.name)
    is_macro = "%s_IS_%s" % (ns.upper(), snake(rest).upper())
    out("#define %s(obj) (G_TYPE_CHECK_INSTANCE_TYPE((obj), %s))" % (is_macro, t.tmacro))
    if t.kind == "interface":
        out("#define %s_GET_IFACE(obj) (G_TYPE_INSTANCE_GET_INTERFACE((obj), %s, %sInterface))"
            % (M, t.tmacro, t.name))
        out()
        out("typedef struct _%s %s; /* opaque: any object implementing the interface */" % (t.name, t.name))
        out("typedef struct _%sInterface %sInterface;" % (t.name, t.name))
        out()
        out("struct _%sInterface {" % t.name)
        out("  GTypeInterface parent_iface;")
        for s in t.slots:
            out("  " + slot_field(t, s))
        out("};")
        out()
        out("KEZ_API GType %s_get_type(void) G_GNUC_CONST;" % P)
        for s in t.slots:
            out("KEZ_API %s;" % slot_proto(t, s, "%s_%s" % (P, s.name)))
        out()
        return
    out("#define %s_CLASS(klass) (G_TYPE_CHECK_CLASS_CAST((klass), %s, %sClass))" % (M, t.tmacro, t.name))
    out("#define %s_CLASS(klass) (G_TYPE_CHECK_CLASS_TYPE((klass), %s))" % (is_macro, t.tmacro))
    out("#define %s_GET_CLASS(obj) (G_TYPE_INSTANCE_GET_CLASS((obj), %s, %sClass))" % (M, t.tmacro, t.name))
    out()
    out("typedef struct _%s %s;" % (t.name, t.name))
    out("typedef struct _%sClass %sClass;" % (t.name, t.name))
    out("typedef struct _%sPrivate %sPrivate;" % (t.name, t.name))
    out()
    out("struct _%s {" % t.name)
    out("  %s parent_instance;" % t.parent)
    out("  %sPrivate *priv;" % t.name)
    out("};")
    out()
    out("struct _%sClass {" % t.name)
    out("  %sClass parent_class;" % t.parent)
    for s in t.slots:
        out("  " + slot_field(t, s))
    out("};")
    out()
    out("KEZ_API GType %s_get_type(void) G_GNUC_CONST;" % P)
    if t.kind == "list":
        E, e = t.element_type, snake(t.element_type)
        out("KEZ_API %s *%s_new(void);" % (t.name, P))
        out("KEZ_API void %s_prepend(%s *self, %s *%s);" % (P, t.name, E, E.lower()))
        out("KEZ_API void %s_append(%s *self, %s *%s);" % (P, t.name, E, E.lower()))
        out("KEZ_API %s *%s_get_at(%s *self, gint index);" % (E, P, t.name))
        out("KEZ_API gint %s_size(%s *self);" % (P, t.name))
        out("KEZ_API void %s_remove(%s *self, %s *%s);" % (P, t.name, E, E.lower()))
        out("KEZ_API gboolean %s_has_item(%s *self, %s *%s);" % (P, t.name, E, E.lower()))
        out("KEZ_API void %s_for_each(%s *self, GFunc func, gpointer user_data);" % (P, t.name))
        if t.list_copy:
            out("KEZ_API %s *%s_copy(%s *self);" % (t.name, P, t.name))
            out("KEZ_API %s *%s_copy_assign(%s *lhs, %s *rhs);" % (t.name, P, t.name, t.name))
        if t.list_equal:
            out("KEZ_API gboolean %s_is_equal(%s *lhs, %s *rhs);" % (P, t.name, t.name))
        out("KEZ_API GString *%s_write_serialize(%s *self, GString *buffer);" % (P, t.name))
        out()
        return
    if t.new == "generated":
        out("KEZ_API %s *%s_new(%s);" % (t.name, P, new_params(t)))
    if t.kind == "value":
        out("KEZ_API %s *%s_copy(%s *self);" % (t.name, P, t.name))
        out("KEZ_API %s *%s_copy_assign(%s *lhs, %s *rhs);" % (t.name, P, t.name, t.name))
        out("KEZ_API gboolean %s_is_equal(%s *lhs, %s *rhs);" % (P, t.name, t.name))
    out("KEZ_API GString *%s_write_serialize(%s *self, GString *buffer);" % (P, t.name))
    if t.closable:
        out("KEZ_API void %s_close(%s *self);" % (P, t.name))
    for s in t.slots:
        out("KEZ_API %s;" % slot_proto(t, s, "%s_%s" % (P, s.name)))
    if t.kind == "listener":
        if has_dispatcher(t):
            for s in t.slots:
                out("KEZ_API %s;" % slot_proto(t, s, "%s_event_%s" % (P, s.name)))
        out("KEZ_API gboolean %s_replay_event(%s *self, GValueArray *event);" % (P, t.name))
    for p in t.properties:
        if "accessors" in p.flags:
            if "writeonly" not in p.flags:
                out("KEZ_API %s%s_get_%s(%s *self);" % (pad(p.type.result), P, p.ident, t.name))
            if "readonly" not in p.flags:
                out("KEZ_API void %s_set_%s(%s *self, %s%s);" % (P, p.ident, t.name, pad(p.type.param), p.ident))
    out()


def new_params(t):
    ps = ["%s%s" % (pad(p.type.param), p.ident) for p in t.properties if p.is_construct]
    return ", ".join(ps) or "void"


def has_dispatcher(t):
    return any(p.name == "dispatcher" for p in t.properties)


def emit_header(types, stem):
    out = Out()
    out("/* Generated by kezgen from %s.kez: do not edit. */" % stem)
    out("#pragma once")
    out()
    out("#include <glib-object.h>")
    out('#include "kezapi.h"')
    incs = []
    for t in types:
        if t.parent_header and t.parent_header not in incs:
            incs.append(t.parent_header)
        for i in t.includes:
            if i not in incs:
                incs.append(i)
    for i in incs:
        out("#include %s" % i)
    out()
    out("G_BEGIN_DECLS")
    out()
    own = {t.name for t in types}
    refs = set()
    for t in types:
        refs |= referenced_types(t)
        if t.kind == "list":
            refs.add(t.element_type)
        if t.kind == "listener" and has_dispatcher(t):
            refs.add("KezDispatcher")
    # Every object type of the file too: declarations may refer to a type defined further down.
    refs |= {t.name for t in types if t.kind in ("class", "value", "listener", "list", "interface")}
    fwd_typedefs(out, refs)
    out()
    # Enumerations first: other types' declarations may use them.
    for t in sorted(types, key=lambda t: t.kind not in ("enum", "flags")):
        emit_public(t, out)
    out("G_END_DECLS")
    return out.text()


# ---------------------------------------------------------------- private header

# The hand-written hooks a definition can ask for, in declaration order.
HOOK_DECLS = (
    ("init", "%s *self", "Instance set-up after the private record is zeroed (and its mutex made)."),
    ("constructed", "%s *self", "Runs once the construct properties are set."),
    ("dispose", "%s *self", "Drops references; may run more than once."),
    ("finalize", "%s *self", "Frees what the hand-written code owns, before the generated fields go."),
    ("class_init", "%sClass *klass", "Overrides parent slots and installs what the definition cannot say."),
)


def emit_private_header(types, stem):
    out = Out()
    out("/* Generated by kezgen from %s.kez: do not edit. */" % stem)
    out("/* Private records and hooks: included by the type's own sources only. */")
    out("#pragma once")
    out()
    out('#include "%s.gen.h"' % stem)
    incs = []
    for t in types:
        for i in t.private_includes:
            if i not in incs:
                incs.append(i)
    for i in incs:
        out("#include %s" % i)
    out()
    for t in types:
        if t.kind == "interface" and t.signals:
            # Implementations emit the interface's signals through these.
            out('extern "C" {')
            emit_emitter_prototypes(t, out)
            out("}")
            out()
        if t.kind not in ("class", "value", "listener", "list"):
            continue
        P, U = t.prefix, t.prefix.upper()
        if t.kind == "list":
            out("struct _%sPrivate {" % t.name)
            out("  GPtrArray *array; /* of %s references, in order */" % t.element_type)
            out("};")
            out()
            continue
        out("struct _%sPrivate {" % t.name)
        if t.mutex:
            out("  GMutex mutex; /* guards the fields below */")
        if t.closable:
            out("  gboolean closed;")
            out("  gboolean disposed;")
        for p in t.properties:
            if "custom" in p.flags:
                continue
            out("  %s%s;" % (pad(p.type.field), p.ident))
        for f in t.fields:
            out("  %s;" % f)
        out("};")
        out()
        if t.properties:
            out("enum {")
            out("  %s_PROP_0," % U)
            for p in t.properties:
                out("  %s_PROP_%s," % (U, p.ident.upper()))
            out("  %s_N_PROPS" % U)
            out("};")
            out()
        out('extern "C" {')
        for hook, param, comment in HOOK_DECLS:
            if hook in t.hooks:
                out("/* %s */" % comment)
                out("void %s_%s_hook(%s);" % (P, hook, param % t.name))
        if any("custom" in p.flags for p in t.properties):
            out("/* Properties marked custom are stored by hand-written code. */")
            out("void %s_custom_set_property(%s *self, guint prop_id, const GValue *value);" % (P, t.name))
            out("void %s_custom_get_property(%s *self, guint prop_id, GValue *value);" % (P, t.name))
        for i in t.implements:
            out("typedef struct _%sInterface %sInterface;" % (i, i))
            out("/* Fills the slots of %s (hand-written). */" % i)
            out("void %s_%s_iface_init(%sInterface *iface);" % (P, iface_short(i), i))
        emit_emitter_prototypes(t, out)
        out("GParamSpec *%s_find_pspec(guint prop_id);" % P)
        out("}")
        out()
    return out.text()


def emit_emitter_prototypes(t, out):
    for s in t.signals:
        out("%s %s_emit_%s(%s *self%s);" % (s.ret.result if s.ret else "void", t.prefix, s.ident, t.name,
                                             "".join(", %s%s" % (pad(a.type.param), a.name) for a in s.args)))


def iface_short(iface):
    ns, rest = split_namespace(iface)
    return snake(rest)


# ---------------------------------------------------------------- implementation

def pspec_expr(t, p):
    flags = []
    if "writeonly" not in p.flags:
        flags.append("G_PARAM_READABLE")
    if "readonly" not in p.flags:
        flags.append("G_PARAM_WRITABLE")
    if "construct" in p.flags:
        flags.append("G_PARAM_CONSTRUCT")
    if "construct-only" in p.flags:
        flags.append("G_PARAM_CONSTRUCT_ONLY")
    flags.append("G_PARAM_STATIC_STRINGS")
    f = " | ".join(flags)
    n, nick, blurb = '"%s"' % p.name, '"Describe: %s"' % p.name, '"Details about: %s"' % p.name
    k, vt = p.type.kind, p.type
    d = p.default
    if k in ("int", "int64", "uint", "uint64", "float", "double"):
        lim = {"int": ("G_MININT", "G_MAXINT"), "int64": ("G_MININT64", "G_MAXINT64"),
               "uint": ("0", "G_MAXUINT"), "uint64": ("0", "G_MAXUINT64"),
               "float": ("-G_MAXFLOAT", "G_MAXFLOAT"), "double": ("-G_MAXDOUBLE", "G_MAXDOUBLE")}[k]
        lo = p.min or lim[0]
        hi = p.max or lim[1]
        return "g_param_spec_%s(%s, %s, %s, %s, %s, %s, GParamFlags(%s))" % (
            k, n, nick, blurb, lo, hi, d or "0", f)
    if k == "boolean":
        return "g_param_spec_boolean(%s, %s, %s, %s, GParamFlags(%s))" % (n, nick, blurb, d or "FALSE", f)
    if k == "string":
        return "g_param_spec_string(%s, %s, %s, %s, GParamFlags(%s))" % (n, nick, blurb, d or "NULL", f)
    if k == "pointer":
        return "g_param_spec_pointer(%s, %s, %s, GParamFlags(%s))" % (n, nick, blurb, f)
    if k == "object":
        return "g_param_spec_object(%s, %s, %s, %s, GParamFlags(%s))" % (n, nick, blurb, vt.gtype, f)
    if k == "boxed":
        return "g_param_spec_boxed(%s, %s, %s, %s, GParamFlags(%s))" % (n, nick, blurb, vt.gtype, f)
    if k in ("enum", "flags"):
        return "g_param_spec_%s(%s, %s, %s, %s, %s, GParamFlags(%s))" % (k, n, nick, blurb, vt.gtype, d or "0", f)
    raise AssertionError(k)


def emit_enum_impl(t, out):
    P = t.prefix
    kind = "GEnumValue" if t.kind == "enum" else "GFlagsValue"
    out("GType %s_get_type(void)" % P)
    out("{")
    out("  static gsize type_id = 0;")
    out("  if (g_once_init_enter(&type_id)) {")
    out("    static const %s values[] = {" % kind)
    for n, v, nick in t.values:
        out('        {%s, "%s", "%s"},' % (n, n, nick))
    out("        {0, NULL, NULL}};")
    out('    GType id = g_%s_register_static(g_intern_static_string("%s"), values);' % (t.kind, t.name))
    out("    g_once_init_leave(&type_id, id);")
    out("  }")
    out("  return type_id;")
    out("}")
    out()


def emit_interface_impl(t, out):
    P = t.prefix
    if t.signals:
        emit_signal_table(t, out)
    out("static void %s_default_init(gpointer g_iface, gpointer)" % P)
    out("{")
    out("  (void)g_iface;")
    for s in t.signals:
        emit_signal_new(t, s, out, "G_TYPE_FROM_INTERFACE(g_iface)")
    out("}")
    out()
    out("GType %s_get_type(void)" % P)
    out("{")
    out("  static gsize type_id = 0;")
    out("  if (g_once_init_enter(&type_id)) {")
    out("    GTypeInfo info = {};")
    out("    info.class_size = sizeof(%sInterface);" % t.name)
    out("    info.class_init = %s_default_init;" % P)
    out('    GType id = g_type_register_static(G_TYPE_INTERFACE, g_intern_static_string("%s"), &info, GTypeFlags(0));' % t.name)
    prereq = "G_TYPE_OBJECT" if t.prerequisite == "GObject" else "%s_get_type()" % snake(t.prerequisite)
    out("    g_type_interface_add_prerequisite(id, %s);" % prereq)
    out("    g_once_init_leave(&type_id, id);")
    out("  }")
    out("  return type_id;")
    out("}")
    out()
    for s in t.slots:
        out(slot_proto(t, s, "%s_%s" % (P, s.name)))
        out("{")
        out("  %sInterface *ifa = %s_GET_IFACE(self);" % (t.name, t.macro))
        out("  KEZ_ASSERT(ifa->%s);" % s.name)
        call = "ifa->%s(%s)" % (s.name, ", ".join(["self"] + [a.name for a in s.args]))
        out("  %s%s;" % ("return " if s.ret else "", call))
        out("}")
        out()
    emit_signal_emitters(t, out)


def emit_signal_table(t, out):
    out("enum {")
    for s in t.signals:
        out("  SIGNAL_%s," % s.ident.upper())
    out("  N_SIGNALS")
    out("};")
    out("static guint %s_signals[N_SIGNALS];" % t.prefix)
    out()


def marshaller_for(s):
    key = s.marshal_key
    if key in GLIB_MARSHALLERS:
        return "g_cclosure_marshal_" + key.replace(":", "__").replace(",", "_")
    return "kez_marshal_" + key.replace(":", "__").replace(",", "_")


def emit_signal_new(t, s, out, itype):
    gtypes = [a.type.gtype for a in s.args]
    ret = s.ret.gtype if s.ret else "G_TYPE_NONE"
    acc = "g_signal_accumulator_first_wins" if s.first_wins else "NULL"
    out('  %s_signals[SIGNAL_%s] = g_signal_new("%s", %s, GSignalFlags(%s), 0, %s, NULL, %s, %s, %d%s);'
        % (t.prefix, s.ident.upper(), s.name, itype, " | ".join(s.flags), acc, marshaller_for(s), ret,
           len(gtypes), "".join(", " + g for g in gtypes)))


def emit_signal_emitters(t, out):
    for s in t.signals:
        params = "".join(", %s%s" % (pad(a.type.param), a.name) for a in s.args)
        ret = s.ret.result if s.ret else "void"
        out("%s %s_emit_%s(%s *self%s)" % (ret, t.prefix, s.ident, t.name, params))
        out("{")
        args = "".join(", " + a.name for a in s.args)
        if s.ret:
            out("  %s result = %s;" % (s.ret.result, SCALARS.get(s.ret.kind, ("", "", "NULL"))[2]))
            out("  g_signal_emit(self, %s_signals[SIGNAL_%s], 0%s, &result);" % (t.prefix, s.ident.upper(), args))
            out("  return result;")
        else:
            out("  g_signal_emit(self, %s_signals[SIGNAL_%s], 0%s);" % (t.prefix, s.ident.upper(), args))
        out("}")
        out()


def emit_property_switch_end(out, unlock):
    """Closes a set/get_property switch: an unknown id warns, outside the lock."""
    out("  default:")
    if unlock:
        out("  " + unlock.strip())
    out("    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, prop_id, pspec);")
    out("    return;")
    out("  }")
    if unlock:
        out(unlock)


def emit_get_type(out, P, N, parent_type, flags, implements=()):
    """The type's registration, once, with its private record and interfaces."""
    out("GType %s_get_type(void)" % P)
    out("{")
    out("  static gsize type_id = 0;")
    out("  if (g_once_init_enter(&type_id)) {")
    out("    GTypeInfo info = {};")
    out("    info.class_size = sizeof(%sClass);" % N)
    out("    info.class_init = %s_class_init;" % P)
    out("    info.instance_size = sizeof(%s);" % N)
    out("    info.instance_init = %s_instance_init;" % P)
    out('    GType id = g_type_register_static(%s, g_intern_static_string("%s"), &info, GTypeFlags(%s));'
        % (parent_type, N, flags))
    out("    %s_private_offset = g_type_add_instance_private(id, sizeof(%sPrivate));" % (P, N))
    for i in implements:
        out("    {")
        out("      GInterfaceInfo iface_info = {};")
        out("      iface_info.interface_init = (GInterfaceInitFunc)(void (*)(void))%s_%s_iface_init;" % (P, iface_short(i)))
        out("      g_type_add_interface_static(id, %s_get_type(), &iface_info);" % snake(i))
        out("    }")
    out("    g_once_init_leave(&type_id, id);")
    out("  }")
    out("  return type_id;")
    out("}")
    out()


def emit_class_impl(t, out):
    P, N, U = t.prefix, t.name, t.prefix.upper()
    props = t.properties
    stored = [p for p in props if "custom" not in p.flags]
    lock = "  g_mutex_lock(&priv->mutex);" if t.mutex else None
    unlock = "  g_mutex_unlock(&priv->mutex);" if t.mutex else None
    parent_type = "G_TYPE_OBJECT" if t.parent == "GObject" else t.parent_macro
    out("static gpointer %s_parent_class = NULL;" % P)
    out("static gint %s_private_offset = 0;" % P)
    if props:
        out("static GParamSpec *%s_pspecs[%s_N_PROPS] = {};" % (P, U))
    out()
    if t.signals:
        emit_signal_table(t, out)
    out("static inline %sPrivate *%s_get_private(%s *self)" % (N, P, N))
    out("{")
    out("  return (%sPrivate *)G_STRUCT_MEMBER_P(self, %s_private_offset);" % (N, P))
    out("}")
    out()
    out("GParamSpec *%s_find_pspec(guint prop_id)" % P)
    out("{")
    if props:
        out("  return prop_id > 0 && prop_id < %s_N_PROPS ? %s_pspecs[prop_id] : NULL;" % (U, P))
    else:
        out("  (void)prop_id;")
        out("  return NULL;")
    out("}")
    out()
    # no-op defaults of class slots
    for s in t.slots:
        if t.kind == "listener" or s.noop:
            params = ", ".join(["%s *" % N] + [a.type.param for a in s.args])
            out("static void %s_noop_%s(%s) {}" % (P, s.name, params))
    if t.slots:
        out()
    # property access
    out("static void %s_set_property(GObject *object, guint prop_id, const GValue *value, GParamSpec *pspec)" % P)
    out("{")
    out("  %s *self = %s(object);" % (N, t.macro))
    out("  %sPrivate *priv = self->priv;" % N)
    out("  (void)priv;")
    out("  (void)value;")
    customs = [p for p in props if "custom" in p.flags]
    for p in customs:
        out("  if (prop_id == %s_PROP_%s) {" % (U, p.ident.upper()))
        out("    %s_custom_set_property(self, prop_id, value);" % P)
        out("    return;")
        out("  }")
    out("  /* Owned values are swapped under the lock and released after it. */")
    out("  gpointer old_object = NULL;")
    out("  gchar *old_string = NULL;")
    out("  gpointer old_boxed = NULL;")
    out("  GType old_boxed_type = G_TYPE_INVALID;")
    out("  (void)old_boxed_type;")
    if lock:
        out(lock)
    out("  switch (prop_id) {")
    for p in stored:
        out("  case %s_PROP_%s:" % (U, p.ident.upper()))
        k = p.type.kind
        if k == "string":
            out("    old_string = priv->%s;" % p.ident)
            out("    priv->%s = g_value_dup_string(value);" % p.ident)
        elif k == "object":
            out("    old_object = priv->%s;" % p.ident)
            out("    priv->%s = %s;" % (p.ident, p.type.take_value("value")))
        elif k == "boxed":
            out("    old_boxed = priv->%s;" % p.ident)
            out("    old_boxed_type = %s;" % p.type.gtype)
            out("    priv->%s = %s;" % (p.ident, p.type.take_value("value")))
        else:
            out("    priv->%s = %s;" % (p.ident, p.type.take_value("value")))
        out("    break;")
    emit_property_switch_end(out, unlock)
    out("  if (old_object)")
    out("    g_object_unref(old_object);")
    out("  if (old_boxed)")
    out("    g_boxed_free(old_boxed_type, old_boxed);")
    out("  g_free(old_string);")
    out("}")
    out()
    out("static void %s_get_property(GObject *object, guint prop_id, GValue *value, GParamSpec *pspec)" % P)
    out("{")
    out("  %s *self = %s(object);" % (N, t.macro))
    out("  %sPrivate *priv = self->priv;" % N)
    out("  (void)priv;")
    out("  (void)value;")
    for p in customs:
        out("  if (prop_id == %s_PROP_%s) {" % (U, p.ident.upper()))
        out("    %s_custom_get_property(self, prop_id, value);" % P)
        out("    return;")
        out("  }")
    if lock:
        out(lock)
    out("  switch (prop_id) {")
    for p in stored:
        out("  case %s_PROP_%s:" % (U, p.ident.upper()))
        out("    %s;" % p.type.set_value("value", "priv->" + p.ident))
        out("    break;")
    emit_property_switch_end(out, unlock)
    out("}")
    out()
    if "constructed" in t.hooks:
        out("static void %s_constructed(GObject *object)" % P)
        out("{")
        out("  if (G_OBJECT_CLASS(%s_parent_class)->constructed)" % P)
        out("    G_OBJECT_CLASS(%s_parent_class)->constructed(object);" % P)
        out("  %s_constructed_hook(%s(object));" % (P, t.macro))
        out("}")
        out()
    out("static void %s_dispose(GObject *object)" % P)
    out("{")
    out("  %s *self = %s(object);" % (N, t.macro))
    out("  (void)self;")
    if t.closable:
        out("  %s_close(self);" % P)
    if "dispose" in t.hooks:
        out("  %s_dispose_hook(self);" % P)
    if t.closable:
        if t.mutex:
            out("  g_mutex_lock(&self->priv->mutex);")
        out("  self->priv->disposed = TRUE;")
        if t.mutex:
            out("  g_mutex_unlock(&self->priv->mutex);")
    out("  G_OBJECT_CLASS(%s_parent_class)->dispose(object);" % P)
    out("}")
    out()
    out("static void %s_finalize(GObject *object)" % P)
    out("{")
    out("  %s *self = %s(object);" % (N, t.macro))
    if "finalize" in t.hooks:
        out("  %s_finalize_hook(self);" % P)
    out("  %sPrivate *priv = self->priv;" % N)
    for p in stored:
        f = p.type.free("priv->" + p.ident)
        if f:
            out("  %s;" % f)
    if t.mutex:
        out("  g_mutex_clear(&priv->mutex);")
    out("  priv->~%sPrivate();" % N)
    out("  G_OBJECT_CLASS(%s_parent_class)->finalize(object);" % P)
    out("}")
    out()
    out("static void %s_class_init(gpointer g_class, gpointer)" % P)
    out("{")
    out("  GObjectClass *object_class = G_OBJECT_CLASS(g_class);")
    out("  %sClass *klass = (%sClass *)g_class;" % (N, N))
    out("  (void)klass;")
    out("  %s_parent_class = g_type_class_peek_parent(g_class);" % P)
    out("  g_type_class_adjust_private_offset(g_class, &%s_private_offset);" % P)
    out("  object_class->set_property = %s_set_property;" % P)
    out("  object_class->get_property = %s_get_property;" % P)
    out("  object_class->dispose = %s_dispose;" % P)
    out("  object_class->finalize = %s_finalize;" % P)
    if "constructed" in t.hooks:
        out("  object_class->constructed = %s_constructed;" % P)
    for p in props:
        out("  %s_pspecs[%s_PROP_%s] = %s;" % (P, U, p.ident.upper(), pspec_expr(t, p)))
    if props:
        out("  g_object_class_install_properties(object_class, %s_N_PROPS, %s_pspecs);" % (U, P))
    for s in t.slots:
        if t.kind == "listener" or s.noop:
            out("  klass->%s = %s_noop_%s;" % (s.name, P, s.name))
    for s in t.signals:
        emit_signal_new(t, s, out, "G_TYPE_FROM_CLASS(g_class)")
    if "class_init" in t.hooks:
        out("  %s_class_init_hook(klass);" % P)
    out("}")
    out()
    out("static void %s_instance_init(GTypeInstance *instance, gpointer)" % P)
    out("{")
    out("  %s *self = (%s *)instance;" % (N, N))
    out("  self->priv = new (%s_get_private(self)) %sPrivate();" % (P, N))
    if t.mutex:
        out("  g_mutex_init(&self->priv->mutex);")
    for p in stored:
        if p.default is not None and not p.is_construct:
            out("  self->priv->%s = %s;" % (p.ident, p.default if p.type.kind != "string" else "g_strdup(%s)" % p.default))
    if "init" in t.hooks:
        out("  %s_init_hook(self);" % P)
    out("}")
    out()
    emit_get_type(out, P, N, parent_type, "G_TYPE_FLAG_ABSTRACT" if t.abstract else "0",
                  t.implements)
    if not t.abstract:
        out('static const bool %s_registered = kez_serialize_register_type("%s", %s_get_type);' % (P, t.element, P))
        out()
    if t.new == "generated":
        cps = [p for p in props if p.is_construct]
        out("%s *%s_new(%s)" % (N, P, new_params(t)))
        out("{")
        args = "".join(', "%s", %s' % (p.name, p.ident) for p in cps)
        out("  return (%s *)g_object_new(%s%s, NULL);" % (N, t.tmacro, args))
        out("}")
        out()
    if t.kind == "value":
        emit_value_ops(t, out)
    emit_write_serialize(t, out)
    emit_slots(t, out)
    if t.kind == "listener":
        emit_listener_twins(t, out)
    emit_signal_emitters(t, out)
    emit_accessors(t, out)


def emit_value_ops(t, out):
    P, N = t.prefix, t.name
    stored = [p for p in t.properties if "custom" not in p.flags]
    out("%s *%s_copy(%s *self)" % (N, P, N))
    out("{")
    out("  KEZ_ASSERT(self);")
    out("  %s *copy = (%s *)g_object_new(%s, NULL);" % (N, N, t.tmacro))
    out("  return %s_copy_assign(copy, self);" % P)
    out("}")
    out()
    out("%s *%s_copy_assign(%s *lhs, %s *rhs)" % (N, P, N, N))
    out("{")
    out("  KEZ_ASSERT(lhs && rhs);")
    out("  if (lhs == rhs)")
    out("    return lhs;")
    if t.parent != "GObject":
        out("  %s_copy_assign((%s *)lhs, (%s *)rhs);" % (snake(t.parent), t.parent, t.parent))
    out("  %sPrivate *src = rhs->priv;" % N)
    out("  %sPrivate *dst = lhs->priv;" % N)
    if not stored:
        out("  (void)src;")
        out("  (void)dst;")
    # Snapshot the source, then swap into the target: never two locks at once.
    out("  /* Deep copies of the source first, then one swap into the target. */")
    for p in stored:
        out("  %snew_%s;" % (pad(p.type.field), p.ident))
    if t.mutex:
        out("  g_mutex_lock(&src->mutex);")
    for p in stored:
        k = p.type.kind
        s = "src->" + p.ident
        if k == "string":
            v = "g_strdup(%s)" % s
        elif k == "object" and "byref" in p.flags:
            v = "%s ? (%s)g_object_ref(%s) : NULL" % (s, p.type.param, s)
        elif k == "object":
            v = "%s ? %s_copy(%s) : NULL" % (s, snake(p.type.name), s)
        elif k == "boxed":
            v = "%s ? (%s)g_boxed_copy(%s, %s) : NULL" % (s, p.type.param, p.type.gtype, s)
        else:
            v = s
        out("  new_%s = %s;" % (p.ident, v))
    if t.mutex:
        out("  g_mutex_unlock(&src->mutex);")
        out("  g_mutex_lock(&dst->mutex);")
    for p in stored:
        if p.type.free("x"):
            out("  std::swap(dst->%s, new_%s);" % (p.ident, p.ident))
        else:
            out("  dst->%s = new_%s;" % (p.ident, p.ident))
    if t.mutex:
        out("  g_mutex_unlock(&dst->mutex);")
    for p in stored:
        f = p.type.free("new_" + p.ident)
        if f:
            out("  %s;" % f)
    out("  return lhs;")
    out("}")
    out()
    out("gboolean %s_is_equal(%s *lhs, %s *rhs)" % (P, N, N))
    out("{")
    out("  KEZ_ASSERT(lhs && rhs);")
    out("  if (lhs == rhs)")
    out("    return TRUE;")
    out("  %sPrivate *a = lhs->priv;" % N)
    out("  %sPrivate *b = rhs->priv;" % N)
    if not [p for p in stored if "noequal" not in p.flags]:
        out("  (void)a;")
        out("  (void)b;")
    if t.mutex:
        out("  /* Two locks in address order, so two comparing threads cannot deadlock. */")
        out("  GMutex *first = lhs < rhs ? &a->mutex : &b->mutex;")
        out("  GMutex *second = lhs < rhs ? &b->mutex : &a->mutex;")
        out("  g_mutex_lock(first);")
        out("  g_mutex_lock(second);")
    if t.parent != "GObject":
        out("  gboolean equal = %s_is_equal((%s *)lhs, (%s *)rhs);" % (snake(t.parent), t.parent, t.parent))
    else:
        out("  gboolean equal = TRUE;")
    for p in stored:
        if "noequal" in p.flags:
            continue
        k = p.type.kind
        x, y = "a->" + p.ident, "b->" + p.ident
        if k == "string":
            c = "g_strcmp0(%s, %s) == 0" % (x, y)
        elif k == "object" and "byref" in p.flags:
            c = "%s == %s" % (x, y)
        elif k == "object":
            c = "(%s == NULL && %s == NULL) || (%s && %s && %s_is_equal(%s, %s))" % (x, y, x, y, snake(p.type.name), x, y)
        elif k == "boxed":
            c = "%s == %s" % (x, y)
        else:
            c = "%s == %s" % (x, y)
        out("  equal = equal && (%s);" % c)
    if t.mutex:
        out("  g_mutex_unlock(second);")
        out("  g_mutex_unlock(first);")
    out("  return equal;")
    out("}")
    out()


def emit_write_serialize(t, out):
    P, N = t.prefix, t.name
    if t.serialize == "custom":
        return
    out("GString *%s_write_serialize(%s *self, GString *buffer)" % (P, N))
    out("{")
    out("  g_return_val_if_fail(%s(self), buffer);" % ("%s_IS_%s" % (split_namespace(N)[0].upper(), snake(split_namespace(N)[1]).upper())))
    out("  g_return_val_if_fail(buffer != NULL, buffer);")
    written = [p for p in t.properties
               if p.type.kind in SERIALIZED and "noserialize" not in p.flags and "writeonly" not in p.flags]
    if t.serialize == "empty" or not written:
        out('  g_string_append(buffer, "<%s/>");' % t.element)
        out("  return buffer;")
        out("}")
        out()
        return
    out('  g_string_append(buffer, "<%s>");' % t.element)
    for p in written:
        tag = p.ident
        k = p.type.kind
        out('  g_string_append(buffer, "<%s>");' % tag)
        if "custom" in p.flags:
            out("  {")
            out("    GValue v = G_VALUE_INIT;")
            out("    g_value_init(&v, %s);" % p.type.gtype)
            out('    g_object_get_property(G_OBJECT(self), "%s", &v);' % p.name)
            out("    %s(buffer, %s);" % (SERIALIZED[k], p.type.peek_value("&v")))
            out("    g_value_unset(&v);")
            out("  }")
        elif t.mutex:
            out("  g_mutex_lock(&self->priv->mutex);")
            out("  %s(buffer, self->priv->%s);" % (SERIALIZED[k], p.ident))
            out("  g_mutex_unlock(&self->priv->mutex);")
        else:
            out("  %s(buffer, self->priv->%s);" % (SERIALIZED[k], p.ident))
        out('  g_string_append(buffer, "</%s>");' % tag)
    out('  g_string_append(buffer, "</%s>");' % t.element)
    out("  return buffer;")
    out("}")
    out()


def emit_slots(t, out):
    P, N = t.prefix, t.name
    for s in t.slots:
        out(slot_proto(t, s, "%s_%s" % (P, s.name)))
        out("{")
        out("  %sClass *cls = %s_GET_CLASS(self);" % (N, t.macro))
        out("  KEZ_ASSERT(cls->%s);" % s.name)
        call = "cls->%s(%s)" % (s.name, ", ".join(["self"] + [a.name for a in s.args]))
        out("  %s%s;" % ("return " if s.ret else "", call))
        out("}")
        out()


def emit_listener_twins(t, out):
    P, N = t.prefix, t.name
    out("G_GNUC_BEGIN_IGNORE_DEPRECATIONS")
    if has_dispatcher(t):
        for i, s in enumerate(t.slots):
            out(slot_proto(t, s, "%s_event_%s" % (P, s.name)))
            out("{")
            out("  KezDispatcher *dispatcher = NULL;")
            out('  g_object_get(self, "dispatcher", &dispatcher, NULL);')
            out("  KEZ_ASSERT(dispatcher);")
            out("  GValueArray *event = g_value_array_new(%d);" % (2 + len(s.args)))
            out("  GValue v = G_VALUE_INIT;")
            out("  g_value_init(&v, %s);" % t.tmacro)
            out("  g_value_set_object(&v, self);")
            out("  g_value_array_append(event, &v);")
            out("  g_value_unset(&v);")
            out("  g_value_init(&v, G_TYPE_INT);")
            out("  g_value_set_int(&v, %d);" % i)
            out("  g_value_array_append(event, &v);")
            out("  g_value_unset(&v);")
            for a in s.args:
                out("  g_value_init(&v, %s);" % a.type.value_gtype)
                if a.type.kind in ("enum", "flags"):
                    out("  g_value_set_int(&v, (gint)%s);" % a.name)
                else:
                    out("  %s;" % a.type.set_value("&v", a.name))
                out("  g_value_array_append(event, &v);")
                out("  g_value_unset(&v);")
            out("  kez_dispatcher_add_event(dispatcher, event);")
            out("  g_object_unref(dispatcher);")
            out("}")
            out()
    out("gboolean %s_replay_event(%s *self, GValueArray *event)" % (P, N))
    out("{")
    out("  g_return_val_if_fail(event != NULL && event->n_values >= 2, FALSE);")
    out("  if (!G_VALUE_HOLDS_INT(&event->values[1]))")
    out("    return FALSE;")
    out("  switch (g_value_get_int(&event->values[1])) {")
    for i, s in enumerate(t.slots):
        out("  case %d:" % i)
        out("    if (event->n_values != %d)" % (2 + len(s.args)))
        out("      return FALSE;")
        for j, a in enumerate(s.args):
            out("    if (!G_VALUE_HOLDS(&event->values[%d], %s))" % (2 + j, a.type.value_gtype))
            out("      return FALSE;")
        args = []
        for j, a in enumerate(s.args):
            v = "&event->values[%d]" % (2 + j)
            if a.type.kind in ("enum", "flags"):
                args.append("(%s)g_value_get_int(%s)" % (a.type.name, v))
            else:
                args.append(a.type.peek_value(v))
        out("    %s_%s(%s);" % (P, s.name, ", ".join(["self"] + args)))
        out("    return TRUE;")
    out("  default:")
    out("    return FALSE;")
    out("  }")
    out("}")
    out("G_GNUC_END_IGNORE_DEPRECATIONS")
    out()


def emit_accessors(t, out):
    P, N = t.prefix, t.name
    for p in t.properties:
        if "accessors" not in p.flags:
            continue
        if "writeonly" not in p.flags:
            out("%s%s_get_%s(%s *self)" % (pad(p.type.result), P, p.ident, N))
            out("{")
            out("  %s result;" % p.type.result)
            out('  g_object_get(self, "%s", &result, NULL);' % p.name)
            out("  return result;")
            out("}")
            out()
        if "readonly" not in p.flags:
            out("void %s_set_%s(%s *self, %s%s)" % (P, p.ident, N, pad(p.type.param), p.ident))
            out("{")
            out('  g_object_set(self, "%s", %s, NULL);' % (p.name, p.ident))
            out("}")
            out()


def emit_list_impl(t, out):
    P, N, E = t.prefix, t.name, t.element_type
    e, var = snake(E), E.lower()
    emacro = type_macro(E)
    out("static gpointer %s_parent_class = NULL;" % P)
    out("static gint %s_private_offset = 0;" % P)
    out()
    out("static void %s_dispose(GObject *object)" % P)
    out("{")
    out("  %sPrivate *priv = %s(object)->priv;" % (N, t.macro))
    out("  if (priv->array)")
    out("    g_ptr_array_set_size(priv->array, 0);")
    out("  G_OBJECT_CLASS(%s_parent_class)->dispose(object);" % P)
    out("}")
    out()
    out("static void %s_finalize(GObject *object)" % P)
    out("{")
    out("  %sPrivate *priv = %s(object)->priv;" % (N, t.macro))
    out("  g_clear_pointer(&priv->array, g_ptr_array_unref);")
    out("  G_OBJECT_CLASS(%s_parent_class)->finalize(object);" % P)
    out("}")
    out()
    out("static void %s_class_init(gpointer g_class, gpointer)" % P)
    out("{")
    out("  GObjectClass *object_class = G_OBJECT_CLASS(g_class);")
    out("  %s_parent_class = g_type_class_peek_parent(g_class);" % P)
    out("  g_type_class_adjust_private_offset(g_class, &%s_private_offset);" % P)
    out("  object_class->dispose = %s_dispose;" % P)
    out("  object_class->finalize = %s_finalize;" % P)
    out("}")
    out()
    out("static void %s_instance_init(GTypeInstance *instance, gpointer)" % P)
    out("{")
    out("  %s *self = (%s *)instance;" % (N, N))
    out("  self->priv = (%sPrivate *)G_STRUCT_MEMBER_P(self, %s_private_offset);" % (N, P))
    out("  self->priv->array = g_ptr_array_new_with_free_func(g_object_unref);")
    out("}")
    out()
    emit_get_type(out, P, N, "G_TYPE_OBJECT", "0")
    out('static const bool %s_registered = kez_serialize_register_type("%s", %s_get_type);' % (P, t.element, P))
    out()
    out("%s *%s_new(void)" % (N, P))
    out("{")
    out("  return (%s *)g_object_new(%s, NULL);" % (N, t.tmacro))
    out("}")
    out()
    for op, idx in (("prepend", "0"), ("append", "-1")):
        out("void %s_%s(%s *self, %s *%s)" % (P, op, N, E, var))
        out("{")
        out("  %sPrivate *priv = self->priv;" % N)
        out("  KEZ_ASSERT(priv->array);")
        out("  KEZ_ASSERT(%s);" % var)
        out("  g_return_if_fail(G_TYPE_CHECK_INSTANCE_TYPE(%s, %s_get_type()));" % (var, e))
        out("  g_ptr_array_insert(priv->array, %s, g_object_ref(%s));" % (idx, var))
        out("}")
        out()
    out("%s *%s_get_at(%s *self, gint index)" % (E, P, N))
    out("{")
    out("  %sPrivate *priv = self->priv;" % N)
    out("  KEZ_ASSERT(priv->array);")
    out("  if (index < 0 || (guint)index >= priv->array->len) {")
    out('    g_critical("%s: index %d is outside a list of %u elements", G_STRFUNC, index, priv->array->len);')
    out("    return NULL;")
    out("  }")
    out("  %s *element = (%s *)g_ptr_array_index(priv->array, index);" % (E, E))
    out("  KEZ_ASSERT(element);")
    out("  return (%s *)g_object_ref(element);" % E)
    out("}")
    out()
    out("gint %s_size(%s *self)" % (P, N))
    out("{")
    out("  %sPrivate *priv = self->priv;" % N)
    out("  KEZ_ASSERT(priv->array);")
    out("  return (gint)priv->array->len;")
    out("}")
    out()
    out("void %s_remove(%s *self, %s *%s)" % (P, N, E, var))
    out("{")
    out("  kez_list_remove(self->priv->array, %s);" % var)
    out("}")
    out()
    out("gboolean %s_has_item(%s *self, %s *%s)" % (P, N, E, var))
    out("{")
    out("  return kez_list_has_item(self->priv->array, %s);" % var)
    out("}")
    out()
    out("void %s_for_each(%s *self, GFunc func, gpointer user_data)" % (P, N))
    out("{")
    out("  kez_list_for_each(self->priv->array, func, user_data);")
    out("}")
    out()
    if t.list_copy:
        out("%s *%s_copy(%s *self)" % (N, P, N))
        out("{")
        out("  KEZ_ASSERT(self);")
        out("  return %s_copy_assign(%s_new(), self);" % (P, P))
        out("}")
        out()
        out("%s *%s_copy_assign(%s *lhs, %s *rhs)" % (N, P, N, N))
        out("{")
        out("  KEZ_ASSERT(lhs && rhs);")
        out("  %sPrivate *lhs_priv = lhs->priv;" % N)
        out("  %sPrivate *rhs_priv = rhs->priv;" % N)
        out("  KEZ_ASSERT(lhs_priv->array && rhs_priv->array);")
        out("  if (lhs == rhs)")
        out("    return lhs;")
        out("  g_ptr_array_set_size(lhs_priv->array, 0);")
        out("  for (guint i = 0; i < rhs_priv->array->len; i++)")
        out("    g_ptr_array_add(lhs_priv->array, %s_copy((%s *)g_ptr_array_index(rhs_priv->array, i)));" % (e, E))
        out("  return lhs;")
        out("}")
        out()
    if t.list_equal:
        out("gboolean %s_is_equal(%s *lhs, %s *rhs)" % (P, N, N))
        out("{")
        out("  KEZ_ASSERT(lhs && rhs);")
        out("  GPtrArray *a = lhs->priv->array;")
        out("  GPtrArray *b = rhs->priv->array;")
        out("  if (a->len != b->len)")
        out("    return FALSE;")
        out("  for (guint i = 0; i < a->len; i++)")
        out("    if (!%s_is_equal((%s *)g_ptr_array_index(a, i), (%s *)g_ptr_array_index(b, i)))" % (e, E, E))
        out("      return FALSE;")
        out("  return TRUE;")
        out("}")
        out()
    out("GString *%s_write_serialize(%s *self, GString *buffer)" % (P, N))
    out("{")
    out("  (void)self;")
    out('  g_string_append(buffer, "<%s/>");' % t.element)
    out("  return buffer;")
    out("}")
    out()


def emit_impl(types, stem):
    out = Out()
    out("/* Generated by kezgen from %s.kez: do not edit. */" % stem)
    out("#ifndef G_LOG_DOMAIN")
    out('#define G_LOG_DOMAIN "KEZ"')
    out("#endif")
    out('#include "%s.priv.h"' % stem)
    out('#include "kezassert.h"')
    out('#include "kezserialize.h"')
    out('#include "kezlistops.h"')
    out("#include <new>")
    out("#include <utility>")
    out()
    for t in types:
        extern_decls(out, t)
        if t.kind == "listener" and has_dispatcher(t):
            out('extern "C" void kez_dispatcher_add_event(KezDispatcher *dispatcher, GValueArray *event);')
        for s in t.signals:
            m = marshaller_for(s)
            if m.startswith("kez_marshal_"):
                out('extern "C" void %s(GClosure *, GValue *, guint, const GValue *, gpointer, gpointer);' % m)
    out()
    for t in types:
        out("/* ---- %s */" % t.name)
        out()
        if t.kind in ("enum", "flags"):
            emit_enum_impl(t, out)
        elif t.kind == "interface":
            emit_interface_impl(t, out)
        elif t.kind == "list":
            emit_list_impl(t, out)
        else:
            emit_class_impl(t, out)
    return out.text()


# ---------------------------------------------------------------- marshallers

MARSHAL_TYPES = {
    # name: (C type, getter)
    "BOOLEAN": ("gboolean", "g_value_get_boolean"),
    "INT": ("gint", "g_value_get_int"),
    "UINT": ("guint", "g_value_get_uint"),
    "INT64": ("gint64", "g_value_get_int64"),
    "UINT64": ("guint64", "g_value_get_uint64"),
    "FLOAT": ("gfloat", "g_value_get_float"),
    "DOUBLE": ("gdouble", "g_value_get_double"),
    "ENUM": ("gint", "g_value_get_enum"),
    "FLAGS": ("guint", "g_value_get_flags"),
    "STRING": ("gpointer", "(gpointer)g_value_get_string"),
    "OBJECT": ("gpointer", "g_value_get_object"),
    "BOXED": ("gpointer", "g_value_get_boxed"),
    "POINTER": ("gpointer", "g_value_get_pointer"),
}
MARSHAL_RESULTS = {"VOID": None, "BOOLEAN": ("gboolean", "g_value_set_boolean"),
                   "INT": ("gint", "g_value_set_int"), "UINT": ("guint", "g_value_set_uint"),
                   "STRING": ("gchar *", "g_value_take_string"), "OBJECT": ("GObject *", "g_value_take_object")}


def parse_marshal_list(path):
    sigs = []
    with open(path, encoding="utf-8") as f:
        for no, raw in enumerate(f, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"^([A-Z0-9]+):([A-Z0-9,]+)$", line.replace(" ", ""))
            if not m or m.group(1) not in MARSHAL_RESULTS:
                raise DefinitionError("%s:%d: expected RESULT:ARG,ARG (like VOID:INT,STRING)" % (path, no))
            args = m.group(2).split(",")
            if args != ["VOID"]:
                for a in args:
                    if a not in MARSHAL_TYPES:
                        raise DefinitionError("%s:%d: unknown marshaller type %r" % (path, no, a))
            key = "%s:%s" % (m.group(1), ",".join(args))
            if key not in sigs:
                sigs.append(key)
    return sigs


def emit_marshallers(sigs, name):
    h, c = Out(), Out()
    h("/* Generated by kezgen: do not edit. */")
    h("#pragma once")
    h("#include <glib-object.h>")
    h('#include "kezapi.h"')
    h("G_BEGIN_DECLS")
    c("/* Generated by kezgen: do not edit. */")
    c("#ifndef G_LOG_DOMAIN")
    c('#define G_LOG_DOMAIN "KEZ"')
    c("#endif")
    c('#include "%s.gen.h"' % name)
    c()
    c("/* Handlers take typed pointers where the marshaller passes gpointer, as everywhere in GObject. */")
    c("#if defined(__clang__)")
    c('#define KEZ_MARSHAL_CALL __attribute__((no_sanitize("function")))')
    c("#else")
    c("#define KEZ_MARSHAL_CALL")
    c("#endif")
    c()
    for key in sigs:
        ret, args = key.split(":")
        args = [] if args == "VOID" else args.split(",")
        fname = "kez_marshal_%s__%s" % (ret, "_".join(args) or "VOID")
        proto = ("void %s(GClosure *closure, GValue *return_value, guint n_param_values, "
                 "const GValue *param_values, gpointer invocation_hint, gpointer marshal_data)" % fname)
        h("KEZ_API %s;" % proto)
        rinfo = MARSHAL_RESULTS[ret]
        rtype = rinfo[0] if rinfo else "void"
        c("KEZ_MARSHAL_CALL " + proto)
        c("{")
        c("  (void)invocation_hint;")
        c("  typedef %s (*Callback)(gpointer data1%s, gpointer data2);" % (
            rtype, "".join(", %s arg%d" % (MARSHAL_TYPES[a][0], i + 1) for i, a in enumerate(args))))
        if not rinfo:
            c("  (void)return_value;")
        c("  g_return_if_fail(n_param_values == %d);" % (len(args) + 1))
        if rinfo:
            c("  g_return_if_fail(return_value != NULL);")
        c("  GCClosure *cc = (GCClosure *)closure;")
        c("  gpointer data1, data2;")
        c("  if (G_CCLOSURE_SWAP_DATA(closure)) {")
        c("    data1 = closure->data;")
        c("    data2 = g_value_peek_pointer(param_values + 0);")
        c("  } else {")
        c("    data1 = g_value_peek_pointer(param_values + 0);")
        c("    data2 = closure->data;")
        c("  }")
        c("  Callback callback = (Callback)(marshal_data ? marshal_data : cc->callback);")
        call = "callback(data1%s, data2)" % "".join(
            ", %s(param_values + %d)" % (MARSHAL_TYPES[a][1], i + 1) for i, a in enumerate(args))
        if rinfo:
            c("  %s result = %s;" % (rtype, call))
            c("  %s(return_value, result);" % rinfo[1])
        else:
            c("  %s;" % call)
        c("}")
        c()
    h("G_END_DECLS")
    return h.text(), c.text()


# ---------------------------------------------------------------- driver

def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def check_marshallers(types, path):
    have = set(parse_marshal_list(path)) | GLIB_MARSHALLERS
    for t in types:
        for s in t.signals:
            if s.marshal_key not in have:
                raise DefinitionError("%s: signal %r needs marshaller %s: add it to %s"
                                      % (t.where, s.name, s.marshal_key, path))


def main(argv):
    try:
        if len(argv) >= 3 and argv[0] == "types":
            path, outdir = argv[1], argv[2]
            types = parse(path)
            if "--marshal-list" in argv:
                check_marshallers(types, argv[argv.index("--marshal-list") + 1])
            stem = os.path.splitext(os.path.basename(path))[0]
            os.makedirs(outdir, exist_ok=True)
            write_if_changed(os.path.join(outdir, stem + ".gen.h"), emit_header(types, stem))
            write_if_changed(os.path.join(outdir, stem + ".priv.h"), emit_private_header(types, stem))
            write_if_changed(os.path.join(outdir, stem + ".gen.cpp"), emit_impl(types, stem))
            return 0
        if len(argv) == 4 and argv[0] == "marshal":
            sigs = parse_marshal_list(argv[1])
            h, c = emit_marshallers(sigs, argv[3])
            os.makedirs(argv[2], exist_ok=True)
            write_if_changed(os.path.join(argv[2], argv[3] + ".gen.h"), h)
            write_if_changed(os.path.join(argv[2], argv[3] + ".gen.cpp"), c)
            return 0
        if len(argv) == 2 and argv[0] == "check":
            parse(argv[1])
            return 0
    except DefinitionError as e:
        sys.stderr.write("kezgen: %s\n" % e)
        return 1
    except OSError as e:
        sys.stderr.write("kezgen: %s\n" % e)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
