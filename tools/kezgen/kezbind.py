#!/usr/bin/env python3
"""kezbind: writes the C++ binding (namespace Kez) of the framework types.

    kezbind.py OUTDIR --table kezbind.tbl --library libkez.so
               --definitions a.kez b.kez ... --headers a.h b.h ... [--parts N]

One class per framework type of the definitions (class, value, listener, interface, list),
with its base parts (parent and implemented interfaces), one Property member per property and
one member per KEZ_API function of the headers whose name starts with the type's prefix.
A function is bound only when the library exports it, so the binding links by construction.
Writes OUTDIR/<Class>.h per class, OUTDIR/cxxkez.h and OUTDIR/cxxkez_membersK.cpp (K < N).
Fails naming the function when an argument or result type has no mapping and the table does
not leave the function out. Standard library only, like kezgen whose parser it shares.
"""

import fnmatch
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kezgen  # noqa: E402


class BindError(Exception):
    pass


CPP_KEYWORDS = set("""alignas alignof and and_eq asm auto bitand bitor bool break case catch char
char8_t char16_t char32_t class compl concept const consteval constexpr constinit const_cast
continue co_await co_return co_yield decltype default delete do double dynamic_cast else enum
explicit export extern false float for friend goto if inline int long mutable namespace new
noexcept not not_eq nullptr operator or or_eq private protected public register
reinterpret_cast requires return short signed sizeof static static_assert static_cast struct
switch template this thread_local throw true try typedef typeid typename union unsigned using
virtual void volatile wchar_t while xor xor_eq""".split())

# Names the standard members take; a framework operation may not reuse them.
STANDARD_MEMBERS = {"Null", "ref_count", "update_handle", "handle_", "Handle", "operator"}

# C scalar type -> C++ type, passed and returned unchanged.
SCALARS = {
    "gint": "int", "int": "int", "guint": "unsigned int", "unsigned int": "unsigned int",
    "unsigned": "unsigned int", "gfloat": "float", "float": "float", "gdouble": "double",
    "double": "double", "gint64": "int64_t", "guint64": "uint64_t", "glong": "long",
    "long": "long", "gulong": "unsigned long", "unsigned long": "unsigned long",
    "gint32": "int32_t", "guint32": "uint32_t", "gint16": "int16_t", "guint16": "uint16_t",
    "gint8": "int8_t", "guint8": "uint8_t", "gsize": "size_t", "gssize": "ssize_t",
    "gchar": "char", "char": "char", "guchar": "unsigned char",
}

# kezgen property type -> Property value type.
PROPERTY_SCALARS = {
    "int": "int", "uint": "unsigned int", "int64": "long", "uint64": "uint64_t",
    "boolean": "bool", "float": "float", "double": "double", "string": "std::string",
    "pointer": "void *",
}


# ---------------------------------------------------------------- inputs

class Table:
    """binding/kezbind.tbl, one entry a line:
        peek FUNCTION                  lends its object result (no reference handed over)
        static FUNCTION                a static member although its first argument is the type
        enum Kez::NAME SOURCE...       an enumeration; each SOURCE is a kezgen enum type
                                       (KezFoo), an enumerator of the headers (KEZ_FOO_BAR)
                                       or a prefix of enumerators (KEZ_FOO_)
        retype PATTERN ARG|result KezFoo   a plain GObject argument or result of the
                                       matching functions is a KezFoo
        retype PATTERN ARG|result Kez::NAME   an integer argument or result of the matching
                                       functions, and of the slots whose function name
                                       matches, carries the binding enumeration Kez::NAME
        leave PATTERN reason...        functions deliberately not bound (fnmatch pattern)
        base KezFoo                    a framework class that gets a base class (every
                                       interface gets one)
    """

    def __init__(self):
        self.peeks = set()
        self.enums = []  # (binding name, constant prefix)
        self.leave = []  # (pattern, reason)
        self.retype = []  # (pattern, argument name or "result", framework type)
        self.enum_retype = []  # (pattern, argument name or "result", binding enumeration)
        self.enum_used = set()  # indices into enum_retype that matched something
        self.statics = set()
        self.class_bases = []  # framework classes that get a base besides every interface

    @staticmethod
    def parse(path):
        t = Table()
        with open(path, encoding="utf-8") as f:
            for no, raw in enumerate(f, 1):
                line = raw.split("#", 1)[0].strip()
                if not line:
                    continue
                words = line.split()
                where = "%s:%d" % (path, no)
                if words[0] == "peek" and len(words) == 2:
                    t.peeks.add(words[1])
                elif words[0] == "enum" and len(words) >= 3 and words[1].startswith("Kez::"):
                    t.enums.append((words[1][5:], words[2:]))
                elif words[0] == "static" and len(words) == 2:
                    t.statics.add(words[1])
                elif words[0] == "retype" and len(words) == 4 and words[3].startswith("Kez::"):
                    t.enum_retype.append((words[1], words[2], words[3][5:]))
                elif words[0] == "retype" and len(words) == 4:
                    t.retype.append((words[1], words[2], words[3]))
                elif words[0] == "base" and len(words) == 2:
                    t.class_bases.append(words[1])
                elif words[0] == "leave" and len(words) >= 3:
                    t.leave.append((words[1], " ".join(words[2:])))
                else:
                    raise BindError("%s: expected 'peek FUNCTION', 'enum Kez::NAME SOURCE...' or "
                                    "'leave PATTERN reason'" % where)
        return t

    def retyped(self, fn, what, ctype):
        """The C type the table gives a GObject argument or result, else ctype unchanged."""
        base, stars, _ = norm(ctype)
        if base != "GObject" or stars != 1:
            return ctype
        for p, name, kez in self.retype:
            if name == what and fnmatch.fnmatchcase(fn, p):
                return kez + " *"
        return ctype

    def enumeration(self, fn, what):
        """The binding enumeration the table gives an argument or result of fn, else None."""
        for i, (p, name, enum) in enumerate(self.enum_retype):
            if name == what and fnmatch.fnmatchcase(fn, p):
                self.enum_used.add(i)
                return enum
        return None

    def unused_enumerations(self):
        return ["retype %s %s Kez::%s" % e for i, e in enumerate(self.enum_retype)
                if i not in self.enum_used]

    def left_out(self, fn):
        return any(fnmatch.fnmatchcase(fn, p) for p, _ in self.leave)


class Proto:
    def __init__(self, name, ret, args):
        self.name, self.ret, self.args = name, ret, args  # args: [(ctype, name)]


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


PROTO_RE = re.compile(r"\bKEZ_API\s+([^;{}()]*?)\b(kez_\w+)\s*\(([^()]*)\)[^;{}]*;")


def split_param(p):
    """'const gchar *name' -> ('const gchar *', 'name'); 'void' -> None."""
    p = " ".join(p.split())
    if p in ("", "void"):
        return None
    m = re.match(r"^(.*?[\s*])(\w+)$", p)
    if not m or m.group(1).strip() in ("", "const", "unsigned", "struct"):
        return (p, "")
    return (m.group(1).strip(), m.group(2))


def parse_prototypes(text):
    protos = []
    for m in PROTO_RE.finditer(strip_comments(text)):
        ret = " ".join(m.group(1).split())
        args = [a for a in (split_param(x) for x in m.group(3).split(",")) if a]
        protos.append(Proto(m.group(2), ret, args))
    return protos


def parse_enum_constants(text):
    """Every enumerator of every C enum block: NAME -> value."""
    values = {}
    for body in re.findall(r"\benum\b[^{};]*\{([^}]*)\}", strip_comments(text)):
        nxt = 0
        for item in body.split(","):
            item = item.strip()
            if not item:
                continue
            name, eq, val = item.partition("=")
            name = name.strip()
            if eq:
                try:
                    nxt = int(val.strip().rstrip("uUlL"), 0)
                except ValueError:
                    nxt = values.get(val.strip(), nxt)
            values[name] = nxt
            nxt += 1
    return values


def parse_enum_types(text):
    """Names of the C enumeration typedefs (passed as int)."""
    return set(re.findall(r"\btypedef\s+enum\s*\w*\s*\{[^}]*\}\s*(\w+)\s*;", strip_comments(text)))


def exported_functions(library):
    out = subprocess.run(["nm", "-D", "--defined-only", library], check=True,
                         capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in ("T", "W", "i") and parts[2].startswith("kez_"):
            names.add(parts[2].split("@")[0])
    return names


# ---------------------------------------------------------------- model

class Cls:
    def __init__(self, t):
        self.t = t
        self.c = t.name
        self.name = t.short
        self.prefix = t.prefix
        self.bases = []      # Cls
        self.props = []      # (member, property name, value type, class name or None)
        self.ctors = []      # Proto of new functions
        self.members = []    # (member name, Proto, static)
        self.type_test = None  # (test name, argument class)
        self.refs = set()    # classes named in signatures


def norm(ctype):
    c = " ".join(ctype.replace("*", " * ").split())
    const = False
    words = [w for w in c.split() if not w.startswith("G_GNUC") and w != "extern"]
    if "const" in words:
        const = True
        words = [w for w in words if w != "const"]
    stars = words.count("*")
    base = " ".join(w for w in words if w != "*")
    return base, stars, const


class Mapper:
    def __init__(self, classes, enum_types, enumerations=()):
        self.classes = classes
        self.enum_types = enum_types
        self.enumerations = set(enumerations)  # binding enumerations that have values

    def enumerated(self, kind, enum, what, fn):
        """kind as the binding enumeration enum carries it; the C type stays an integer."""
        if enum is None:
            return kind
        if kind is None or kind[0] != "scalar" or kind[1] != "int":
            raise BindError("kezbind: the table gives %s of %s the enumeration Kez::%s, but it "
                            "is not an integer" % (what, fn, enum))
        if enum not in self.enumerations:
            raise BindError("kezbind: the table gives %s of %s the enumeration Kez::%s, which "
                            "the table's enum lines do not give values" % (what, fn, enum))
        return ("enum", "Kez::" + enum, None)

    def kind(self, ctype):
        """('void'|'scalar'|'bool'|'string'|'cstring'|'ptr'|'cptr'|'object', C++ type, class)"""
        base, stars, const = norm(ctype)
        if stars == 0:
            if base == "void":
                return ("void", "void", None)
            if base == "gboolean":
                return ("bool", "bool", None)
            if base in SCALARS:
                return ("scalar", SCALARS[base], None)
            if base in self.enum_types:
                return ("scalar", "int", None)
            return None
        if stars == 1:
            if base in ("gchar", "char"):
                return ("cstring" if const else "string", "std::string", None)
            if base == "void":
                return ("cptr" if const else "ptr", "const void *" if const else "void *", None)
            if base in self.classes:
                cl = self.classes[base]
                return ("object", "Kez::%s *" % cl.name, cl)
            return None
        return None

    def scalar_ptr(self, ctype):
        base, stars, const = norm(ctype)
        if stars == 0 and base == "gpointer":
            return ("ptr", "void *", None)
        if stars == 0 and base == "gconstpointer":
            return ("cptr", "const void *", None)
        return self.kind(ctype)


def build_model(types, protos, exports, table, enum_types, enumerations=()):
    classes = {}
    for t in types:
        if t.kind in ("class", "value", "listener", "interface", "list"):
            if t.ns != "Kez":
                continue
            classes[t.name] = Cls(t)
    # Base parts: the parent class, then the interfaces not already implemented above.
    for cl in classes.values():
        t = cl.t
        if t.parent in classes:
            cl.bases.append(classes[t.parent])
    def ancestors(cl, seen=None):
        seen = set() if seen is None else seen
        for b in cl.bases:
            if b.c not in seen:
                seen.add(b.c)
                ancestors(b, seen)
        return seen
    for cl in classes.values():
        above = ancestors(cl)
        for i in cl.t.implements:
            if i in classes and i not in above and i != cl.c:
                cl.bases.append(classes[i])
                above = ancestors(cl)
    mapper = Mapper(classes, enum_types, enumerations)

    # Property members.
    for cl in classes.values():
        for p in cl.t.properties:
            vt = p.type
            member = p.ident if p.ident not in CPP_KEYWORDS else p.ident + "_"
            if vt.kind in PROPERTY_SCALARS:
                cl.props.append((member, p.name, PROPERTY_SCALARS[vt.kind], None))
            elif vt.kind == "enum":
                cl.props.append((member, p.name, "int", None))
            elif vt.kind == "flags":
                cl.props.append((member, p.name, "unsigned int", None))
            elif vt.kind == "object" and vt.name in classes:
                other = classes[vt.name]
                cl.props.append((member, p.name, "Kez::%s" % other.name, other))
                cl.refs.add(other)
            # Properties of types outside the framework (GStreamer objects, boxed records)
            # have no wrapper class to hold them.

    prefixes = sorted(((cl.prefix, cl) for cl in classes.values()), key=lambda x: -len(x[0]))
    errors = []
    for pr in protos:
        try:
            bind_function(pr, prefixes, exports, table, mapper)
        except BindError as e:
            errors.append(str(e))
    if errors:
        raise BindError("\n".join(errors))

    # Type tests: a class with base parts tests a wrapper of its first base.
    for cl in classes.values():
        if cl.bases and cl.prefix + "_get_type" in exports:
            test = "is_" + kezgen.snake(cl.name)
            if not any(test == m[0] for m in cl.members):
                cl.type_test = (test, cl.bases[0])
    return classes


def bind_function(pr, prefixes, exports, table, mapper):
    """Adds one framework function to its class; nothing when it is not bound."""
    fn = pr.name
    if fn not in exports or table.left_out(fn):
        return
    owner = next((cl for p, cl in prefixes if fn.startswith(p + "_")), None)
    if owner is None:
        return
    rest = fn[len(owner.prefix) + 1:]
    if rest == "get_type":
        return
    pr.ret = table.retyped(fn, "result", pr.ret)
    pr.args = [(table.retyped(fn, n, c), n) for c, n in pr.args]
    ret = mapper.scalar_ptr(pr.ret)
    if ret is None:
        raise BindError("kezbind: cannot map the result type %r of %s; map it or leave the "
                        "function out in kezbind.tbl" % (pr.ret, fn))
    ret = mapper.enumerated(ret, table.enumeration(fn, "result"), "the result", fn)
    args = []
    for ctype, aname in pr.args:
        a = mapper.scalar_ptr(ctype)
        if a is None or a[0] == "void":
            raise BindError("kezbind: cannot map the argument %r of %s; map it or leave the "
                            "function out in kezbind.tbl" % ((ctype + " " + aname).strip(), fn))
        a = mapper.enumerated(a, table.enumeration(fn, aname), "the argument " + aname, fn)
        args.append(a)
    pr.mret, pr.margs = ret, args
    if fn in table.peeks and ret[0] != "object":
        raise BindError("kezbind: %s is marked peek but does not return an object" % fn)
    if rest == "new":
        if ret[0] != "object":
            raise BindError("kezbind: %s does not return an object" % fn)
        owner.ctors.append(pr)
    else:
        static = fn in table.statics or not (args and args[0][0] == "object" and
                                             args[0][2] is owner)
        member = rest if rest not in CPP_KEYWORDS else rest + "_"
        if member in STANDARD_MEMBERS or member == owner.name:
            raise BindError("kezbind: %s would hide a standard member; leave it out in "
                            "kezbind.tbl" % fn)
        if any(member == p[0] for p in owner.props):
            raise BindError("kezbind: %s has the name of the property member %s::%s; leave it "
                            "out in kezbind.tbl" % (fn, owner.name, member))
        owner.members.append((member, pr, static))
    for a in args + [ret]:
        if a[2] is not None:
            owner.refs.add(a[2])


# ---------------------------------------------------------------- output

def hdr_name(cl):
    return "%s.h" % cl.name


def cpp_params(pr, skip_self):
    out = []
    args = pr.margs[1:] if skip_self else pr.margs
    names = pr.args[1:] if skip_self else pr.args
    for i, (a, (_, aname)) in enumerate(zip(args, names)):
        n = aname or "arg%d" % i
        if n in CPP_KEYWORDS:
            n += "_"
        typ = a[1]
        if a[0] in ("string", "cstring"):
            typ = "const std::string &"
        out.append((typ, n, a, _))
    return out


def c_arg(typ_n_a):
    typ, n, a, ctype = typ_n_a
    k = a[0]
    if k == "bool":
        return "(%s ? 1 : 0)" % n
    if k in ("string", "cstring"):
        return "const_cast<gchar *>(%s.c_str())" % n
    if k == "object":
        return "reinterpret_cast<%s>(Kez::detail::Access::handle(%s))" % (c_ptr(ctype), n)
    if k == "enum":
        return "static_cast<int>(%s)" % n
    return n


def c_ptr(ctype):
    base, stars, const = norm(ctype)
    return ("const " if const else "") + base + " " + "*" * stars


def result_decl(ret):
    k = ret[0]
    if k in ("string", "cstring"):
        return "std::string"
    return ret[1]


def emit_class_header(cl, enums_header):
    o = kezgen.Out()
    o("/* Generated by kezbind from the framework's definitions and headers: do not edit. */")
    o("#pragma once")
    o()
    o('#include "cxxkezbase.h"')
    if uses_enumerations(cl):
        o('#include "cxxkezenums.h"')
    for b in cl.bases:
        o('#include "%s"' % hdr_name(b))
    o()
    ctypes = {cl.c} | {r.c for r in cl.refs}
    for c in sorted(ctypes):
        o("typedef struct _%s %s;" % (c, c))
    o()
    o("namespace Kez {")
    o()
    for r in sorted({r.name for r in cl.refs} - {cl.name}):
        o("class %s;" % r)
    if cl.refs - {cl}:
        o()
    n = cl.name
    bases = ", ".join("public %s" % b.name for b in cl.bases)
    o("class CXXKEZ_API %s%s {" % (n, " : " + bases if bases else ""))
    o(" public:")
    o("  using Handle = ::%s;" % cl.c)
    o()
    o("  explicit %s(Handle *handle);" % n)
    o("  %s(const %s &other);" % (n, n))
    for pr in cl.ctors:
        ps = cpp_params(pr, False)
        o("  %s%s(%s);" % ("explicit " if len(ps) == 1 else "", n,
                          ", ".join("%s %s" % (p[0], p[1]) for p in ps)))
    o("  virtual ~%s();" % n)
    o("  %s &operator=(const %s &other);" % (n, n))
    o("  bool operator==(const %s &other) const;" % n)
    o("  bool operator!=(const %s &other) const;" % n)
    o("  static %s *Null();" % n)
    o("  int ref_count() const;")
    if cl.type_test:
        o("  static bool %s(const %s *object);" % (cl.type_test[0], cl.type_test[1].name))
    if cl.members:
        o()
    for member, pr, static in cl.members:
        ps = cpp_params(pr, not static)
        o("  %s%s %s(%s);" % ("static " if static else "", result_decl(pr.mret), member,
                              ", ".join("%s %s" % (p[0], p[1]) for p in ps)))
    if cl.props:
        o()
    for member, pname, vtype, _ in cl.props:
        o("  Property<%s> %s;" % (vtype, member))
    o()
    o(" protected:")
    o("  explicit %s(detail::Unbound);" % n)
    o("  void update_handle(Handle *handle);")
    o()
    o(" private:")
    o("  friend struct detail::Access;")
    o("  Handle *handle_;")
    o("};")
    o()
    o("}  // namespace Kez")
    return o.text()


def uses_enumerations(cl):
    sigs = list(cl.ctors) + [pr for _, pr, _ in cl.members]
    return any(k[0] == "enum" for pr in sigs for k in [pr.mret] + pr.margs)


def emit_class_impl(cl, peeks):
    o = kezgen.Out()
    n = cl.name
    init = ["%s(detail::Unbound{})" % b.name for b in cl.bases] + ["handle_(nullptr)"]
    init = " : " + ", ".join(init)
    o("// %s" % n)
    o("%s::%s(detail::Unbound)%s {}" % (n, n, init))
    o("%s::%s(Handle *handle)%s { update_handle(handle); }" % (n, n, init))
    o("%s::%s(const %s &other)%s { update_handle(other.handle_); }" % (n, n, n, init))
    for pr in cl.ctors:
        ps = cpp_params(pr, False)
        o("%s::%s(%s)%s {" % (n, n, ", ".join("%s %s" % (p[0], p[1]) for p in ps), init))
        o("  // The wrapper takes its own references; the creation reference goes.")
        o("  auto *created = %s(%s);" % (pr.name, ", ".join(c_arg(p) for p in ps)))
        o("  update_handle(reinterpret_cast<Handle *>(created));")
        o("  detail::unref(created);")
        o("}")
    o("%s::~%s() { detail::unref(handle_); }" % (n, n))
    o("%s &%s::operator=(const %s &other) {" % (n, n, n))
    o("  if (this != &other) update_handle(other.handle_);")
    o("  return *this;")
    o("}")
    o("bool %s::operator==(const %s &other) const { return handle_ == other.handle_; }" % (n, n))
    o("bool %s::operator!=(const %s &other) const { return handle_ != other.handle_; }" % (n, n))
    o("%s *%s::Null() { return nullptr; }" % (n, n))
    o("int %s::ref_count() const { return detail::ref_count(handle_); }" % n)
    o("void %s::update_handle(Handle *handle) {" % n)
    for b in cl.bases:
        o("  %s::update_handle(reinterpret_cast<%s::Handle *>(handle));" % (b.name, b.name))
    for member, pname, _, _ in cl.props:
        o('  %s.initialize("%s", handle);' % (member, pname))
    o("  // Take the new reference first: rebinding to the same object keeps it alive.")
    o("  detail::ref(handle);")
    o("  detail::unref(handle_);")
    o("  handle_ = handle;")
    o("}")
    if cl.type_test:
        test, arg = cl.type_test
        o("bool %s::%s(const %s *object) {" % (n, test, arg.name))
        o("  return detail::is_a(object ? detail::Access::handle(object) : nullptr, %s_get_type());"
          % cl.prefix)
        o("}")
    for member, pr, static in cl.members:
        ps = cpp_params(pr, not static)
        cargs = ([] if static else ["handle_"]) + [c_arg(p) for p in ps]
        if not static:
            cargs[0] = "reinterpret_cast<%s>(handle_)" % c_ptr(pr.args[0][0])
        call = "%s(%s)" % (pr.name, ", ".join(cargs))
        k = pr.mret[0]
        o("%s %s::%s(%s) {" % (result_decl(pr.mret), n, member,
                               ", ".join("%s %s" % (p[0], p[1]) for p in ps)))
        if k == "void":
            o("  %s;" % call)
        elif k == "bool":
            o("  return %s != 0;" % call)
        elif k == "string":
            o("  return detail::take_string(%s);" % call)
        elif k == "cstring":
            o("  return detail::copy_string(%s);" % call)
        elif k == "object":
            lend = "true" if pr.name in peeks else "false"
            o("  return detail::wrap<%s>(%s, %s);" % (pr.mret[1].rstrip(" *"), call, lend))
        elif k == "enum":
            o("  return static_cast<%s>(%s);" % (pr.mret[1], call))
        else:
            o("  return %s;" % call)
        o("}")
    o()
    return o.text()


def c_declarations(cl, enum_types):
    """The framework's prototypes as its headers give them (enumerations travel as gint)."""
    def ctext(ctype):
        base, stars, const = norm(ctype)
        if stars == 0 and base in enum_types:
            base = "gint"
        return ("const " if const else "") + base + (" " + "*" * stars if stars else "")
    decls = []
    protos = list(cl.ctors) + [pr for _, pr, _ in cl.members]
    for pr in protos:
        args = ", ".join(ctext(c) for c, _ in pr.args) or "void"
        decls.append("%s %s(%s);" % (ctext(pr.ret), pr.name, args))
    if cl.type_test:
        decls.append("GType %s_get_type(void);" % cl.prefix)
    return decls


def common_prefix(names):
    """The longest shared prefix ending at an underscore (KEZ_HOLD_MODE_)."""
    if len(names) == 1:
        return names[0][:names[0].rfind("_", 0, len(names[0]) - 1) + 1]
    p = os.path.commonprefix(names)
    return p[:p.rfind("_") + 1]


def enumerators(sources, types, constants):
    """[(C name, value)] of one binding enumeration; empty when its framework type is absent."""
    items = []
    for src in sources:
        kez = [t for t in types if t.name == src and t.kind in ("enum", "flags")]
        if kez:
            items += [(name, int(num, 0)) for name, num, _ in kez[0].values]
        elif src.endswith("_"):
            items += sorted(((c, v) for c, v in constants.items() if c.startswith(src)),
                            key=lambda x: (x[1], x[0]))
        elif src in constants:
            items.append((src, constants[src]))
    return items


def emit_enums(table, types, constants):
    o = kezgen.Out()
    o("/* Generated by kezbind: the framework's enumerations, values unchanged. */")
    o("#pragma once")
    o()
    o("namespace Kez {")
    for name, sources in table.enums:
        items = enumerators(sources, types, constants)
        if not items:
            continue  # no such framework enumeration
        prefix = common_prefix([c for c, _ in items])
        o()
        o("enum class %s : int {" % name)
        for c, v in items:
            # Camel case keeps clear of upper-case macros (NULL, ERROR, DEBUG).
            e = "".join(w.capitalize() for w in c[len(prefix):].split("_"))
            o("  %s = %d," % (e if e[:1].isalpha() else "Value" + e, v))
        o("};")
    o()
    o("}  // namespace Kez")
    return o.text()


def topo(classes):
    done, order = set(), []

    def visit(cl):
        if cl.c in done:
            return
        done.add(cl.c)
        for b in cl.bases:
            visit(b)
        order.append(cl)
    for c in sorted(classes):
        visit(classes[c])
    return order



# ---------------------------------------------------------------- base classes

class Base:
    """Kez::XBase: a program class implementing the framework type X through virtual methods."""

    def __init__(self, cl, interface):
        self.cl = cl
        self.t = cl.t
        self.name = cl.name + "Base"
        self.gname = "Kez" + self.name
        self.interface = interface
        self.dispatcher = (not interface and
                           any(p.name == "dispatcher" for p in cl.t.properties))
        self.methods = []  # (name, [(C type, C name, kind)], result kind, C result type)
        self.refs = set()

    @property
    def stem(self):
        return os.path.splitext(os.path.basename(self.t.where.rsplit(":", 1)[0]))[0]


def build_bases(classes, table, mapper):
    bases, errors = [], []
    known = {c: cl for c, cl in classes.items()}
    for c in table.class_bases:
        if c not in known or known[c].t.kind == "interface":
            errors.append("kezbind: base %s names no framework class" % c)
    for c in sorted(known):
        cl = known[c]
        interface = cl.t.kind == "interface"
        if not interface and c not in table.class_bases:
            continue
        if not cl.t.slots:
            continue
        b = Base(cl, interface)
        for slot in cl.t.slots:
            member = slot.name if slot.name not in CPP_KEYWORDS else slot.name + "_"
            fn = "%s_%s" % (cl.prefix, slot.name)  # the slot's public function
            if any(member == p[0] for p in cl.props):
                errors.append("kezbind: slot %s of %s has the name of a property member"
                              % (slot.name, c))
            args = []
            for a in slot.args:
                k = mapper.scalar_ptr(a.type.param)
                if k is None or k[0] == "void":
                    errors.append("kezbind: cannot map the argument %s of the slot %s of %s"
                                  % (a.name, slot.name, c))
                    continue
                try:
                    k = mapper.enumerated(k, table.enumeration(fn, a.name),
                                          "the argument " + a.name, fn)
                except BindError as e:
                    errors.append(str(e))
                    continue
                args.append((a.type.param, a.name if a.name not in CPP_KEYWORDS else a.name + "_", k))
                if k[2] is not None:
                    b.refs.add(k[2])
            cret = slot.ret.result if slot.ret else "void"
            r = mapper.scalar_ptr(cret)
            if r is None:
                errors.append("kezbind: cannot map the result of the slot %s of %s" % (slot.name, c))
                continue
            try:
                r = mapper.enumerated(r, table.enumeration(fn, "result"), "the result", fn)
            except BindError as e:
                errors.append(str(e))
                continue
            if r[2] is not None:
                b.refs.add(r[2])
            b.methods.append((member, slot.name, args, r, cret))
        bases.append(b)
    if errors:
        raise BindError("\n".join(errors))
    return bases


def virtual_params(args):
    out = []
    for ctype, n, k in args:
        typ = "const std::string &" if k[0] in ("string", "cstring") else k[1]
        out.append("%s %s" % (typ, n))
    return ", ".join(out)


def emit_base_header(b):
    o = kezgen.Out()
    o("/* Generated by kezbind from the framework's definitions: do not edit. */")
    o("#pragma once")
    o()
    o('#include "cxxkezbase.h"')
    if any(k[0] == "enum" for _, _, args, r, _ in b.methods for k in [r] + [a[2] for a in args]):
        o('#include "cxxkezenums.h"')
    o('#include "%s"' % hdr_name(b.cl))
    o()
    o("namespace Kez {")
    o()
    fwd = sorted({r.name for r in b.refs} | ({"Dispatcher"} if b.dispatcher else set()))
    for r in fwd:
        o("class %s;" % r)
    if fwd:
        o()
    n, x = b.name, b.cl.name
    o("// %s for the program: one pure virtual method per framework slot, in slot order." % x)
    o("// The framework calls them on its own threads; a deleted object is called no more.")
    o("class CXXKEZ_API %s : public %s {" % (n, x))
    o(" public:")
    if b.dispatcher:
        o("  explicit %s(Dispatcher *dispatcher);" % n)
    else:
        o("  %s();" % n)
    o("  %s(const %s &other);" % (n, n))
    o("  %s &operator=(const %s &other);" % (n, n))
    o("  ~%s() override;" % n)
    o()
    for member, _, args, r, _ in b.methods:
        o("  virtual %s %s(%s) = 0;" % (result_decl(r), member, virtual_params(args)))
    o()
    o(" private:")
    o("  detail::BaseLink link_;")
    o("};")
    o()
    o("}  // namespace Kez")
    return o.text()


def neutral(cret):
    """The return statement of a trampoline that has no answer: nothing, 0, FALSE or NULL."""
    if cret == "void":
        return "return;"
    return "return nullptr;" if "*" in cret else "return %s{};" % cret


def emit_base_impl(b):
    o = kezgen.Out()
    n, x, t = b.name, b.cl.name, b.t
    rec = "%sRecord" % n
    parent = "GObject" if b.interface else t.name
    o("// %s" % n)
    o("namespace {")
    o()
    o("struct %s {" % rec)
    o("  %s parent;" % parent)
    o("  void *back;")
    o("};")
    o()
    for member, slot, args, r, cret in b.methods:
        cparams = ", ".join(["%s *self" % t.name] + ["%s %s" % (c, a) for c, a, _ in args])
        o("%s %s_%s(%s) {" % (cret, n, slot, cparams))
        o("  auto *base = static_cast<Kez::%s *>(" % n)
        o("      Kez::detail::back_target(&reinterpret_cast<%s *>(self)->back));" % rec)
        ret0 = neutral(cret)
        o("  if (!base) %s" % ret0)
        o("  try {")
        call = []
        for i, (c, a, k) in enumerate(args):
            if k[0] == "object":
                o("    Kez::%s arg%d(%s);" % (k[2].name, i, a))
                call.append("%s ? &arg%d : nullptr" % (a, i))
            elif k[0] in ("string", "cstring"):
                o("    const std::string arg%d = Kez::detail::copy_string(%s);" % (i, a))
                call.append("arg%d" % i)
            elif k[0] == "bool":
                call.append("%s != 0" % a)
            elif k[0] == "enum":
                call.append("static_cast<%s>(%s)" % (k[1], a))
            else:
                call.append(a)
        expr = "base->%s(%s)" % (member, ", ".join(call))
        k = r[0]
        if k == "void":
            o("    %s;" % expr)
            o("    return;")
        elif k == "bool":
            o("    return %s ? TRUE : FALSE;" % expr)
        elif k in ("string", "cstring"):
            o("    return g_strdup(%s.c_str());" % expr)
        elif k == "object":
            o('    return static_cast<%s>(Kez::detail::hand_over(%s, "%s", "%s"));'
              % (cret, expr, b.gname, member))
        else:
            o("    return static_cast<%s>(%s);" % (cret, expr))
        o("  } catch (const std::exception &e) {")
        o('    Kez::detail::report_exception("%s", "%s", e.what());' % (b.gname, member))
        o("  } catch (...) {")
        o('    Kez::detail::report_exception("%s", "%s", nullptr);' % (b.gname, member))
        o("  }")
        o("  %s" % ret0)
        o("}")
        o()
    slots = "%sInterface" % t.name if b.interface else "%sClass" % t.name
    o("void %s_slots(gpointer record, gpointer) {" % n)
    o("  auto *slots = static_cast<%s *>(record);" % slots)
    for member, slot, args, r, cret in b.methods:
        o("  slots->%s = %s_%s;" % (slot, n, slot))
    o("}")
    o()
    o("GType %s_type() {" % n)
    o("  static gsize type = 0;")
    o("  if (g_once_init_enter(&type)) {")
    if b.interface:
        o('    g_once_init_leave(&type, Kez::detail::register_base(G_TYPE_OBJECT, "%s", sizeof(%s),'
          % (b.gname, rec))
        o("                                                        %s_get_type(), %s_slots));"
          % (b.cl.prefix, n))
    else:
        o('    g_once_init_leave(&type, Kez::detail::register_base(%s_get_type(), "%s", sizeof(%s),'
          % (b.cl.prefix, b.gname, rec))
        o("                                                        0, %s_slots));" % n)
    o("  }")
    o("  return type;")
    o("}")
    o()
    o("}  // namespace")
    o()
    o("namespace Kez {")
    o()
    arg = "Dispatcher *dispatcher" if b.dispatcher else ""
    disp = "detail::Access::handle(dispatcher)" if b.dispatcher else "nullptr"
    o("%s::%s(%s)" % (n, n, arg))
    o("    : %s(static_cast<%s::Handle *>(detail::create_base(%s_type(), %s))) {" % (x, x, n, disp))
    o("  void *instance = detail::Access::handle(static_cast<%s *>(this));" % x)
    o("  detail::attach_base(link_, instance, &static_cast<%s *>(instance)->back, this);" % rec)
    o("}")
    o("%s::%s(const %s &other) : %s(other) {}" % (n, n, n, x))
    o("%s &%s::operator=(const %s &other) {" % (n, n, n))
    o("  if (this != &other) detail::assign_base<%s>(link_, *this, other);" % x)
    o("  return *this;")
    o("}")
    o("%s::~%s() { detail::detach_base(link_, this); }" % (n, n))
    o()
    o("}  // namespace Kez")
    return o.text()


def generate(outdir, table, types, protos, exports, constants, parts=8, enum_types=()):
    enum_types = set(enum_types)
    for t in types:
        if t.kind in ("enum", "flags"):
            enum_types.add(t.name)
    enumerations = {name for name, sources in table.enums
                    if enumerators(sources, types, constants)}
    classes = build_model(types, protos, exports, table, enum_types, enumerations)
    os.makedirs(outdir, exist_ok=True)
    order = topo(classes)
    for cl in order:
        kezgen.write_if_changed(os.path.join(outdir, hdr_name(cl)), emit_class_header(cl, None))
    kezgen.write_if_changed(os.path.join(outdir, "cxxkezenums.h"), emit_enums(table, types, constants))
    o = kezgen.Out()
    o("/* Generated by kezbind: every class of the binding. */")
    o("#pragma once")
    o()
    o('#include "cxxkezbase.h"')
    o('#include "cxxkezenums.h"')
    o('#include "cxxkezwaker.h"')
    for cl in order:
        o('#include "%s"' % hdr_name(cl))
    bases = build_bases(classes, table, Mapper(classes, enum_types, enumerations))
    unused = table.unused_enumerations()
    if unused:
        raise BindError("kezbind: these kezbind.tbl lines match no bound integer argument or "
                        "result:\n  " + "\n  ".join(unused))
    for b in bases:
        kezgen.write_if_changed(os.path.join(outdir, "%s.h" % b.name), emit_base_header(b))
        o('#include "%s.h"' % b.name)
    kezgen.write_if_changed(os.path.join(outdir, "cxxkez.h"), o.text())
    bchunks = [[] for _ in range(parts)]
    for i, b in enumerate(bases):
        bchunks[i % parts].append(b)
    for k, chunk in enumerate(bchunks):
        o = kezgen.Out()
        o("/* Generated by kezbind: the trampolines of the base classes; do not edit. */")
        o("#include <exception>")
        o()
        o('#include "cxxkezimpl.h"')
        for stem in sorted({b.stem for b in chunk}):
            o('#include "%s.gen.h"' % stem)
        o()
        for b in chunk:
            o(emit_base_impl(b).rstrip("\n"))
            o()
        kezgen.write_if_changed(os.path.join(outdir, "cxxkez_bases%d.cpp" % k), o.text())
    chunks = [[] for _ in range(parts)]
    for i, cl in enumerate(order):
        chunks[i % parts].append(cl)
    for k, chunk in enumerate(chunks):
        o = kezgen.Out()
        o("/* Generated by kezbind: do not edit. */")
        o('#include "cxxkezimpl.h"')
        o()
        o('extern "C" {')
        for cl in chunk:
            for d in c_declarations(cl, enum_types):
                o(d)
        o("}")
        o()
        o("namespace Kez {")
        o()
        for cl in chunk:
            o(emit_class_impl(cl, table.peeks).rstrip("\n"))
            o()
        o("}  // namespace Kez")
        kezgen.write_if_changed(os.path.join(outdir, "cxxkez_members%d.cpp" % k), o.text())
    return classes


def framework_texts(definitions, headers):
    """Types of the definitions and the text of every header as the build writes it."""
    types, texts = [], []
    for d in definitions:
        ts = kezgen.parse(d)
        types.extend(ts)
        stem = os.path.splitext(os.path.basename(d))[0]
        texts.append((stem + ".gen.h", kezgen.emit_header(ts, stem)))
    for h in headers:
        with open(h, encoding="utf-8") as f:
            texts.append((os.path.basename(h), f.read()))
    return types, texts


def bind(outdir, table_path, definitions, headers, exports, parts=8):
    """Writes the binding of the definitions and headers; only exported functions are bound."""
    table = Table.parse(table_path)
    types, texts = framework_texts(definitions, headers)
    protos, constants, seen, enum_types = [], {}, set(), set()
    for _, text in texts:
        ps = [p for p in parse_prototypes(text) if p.name not in seen]
        seen |= {p.name for p in ps}
        protos.extend(ps)
        constants.update(parse_enum_constants(text))
        enum_types |= parse_enum_types(text)
    return generate(outdir, table, types, protos, exports, constants, parts, enum_types)


def main(argv):
    opts = {"--definitions": [], "--headers": [], "--table": [], "--library": [], "--parts": []}
    if not argv or argv[0].startswith("--"):
        sys.stderr.write(__doc__)
        return 2
    outdir, cur = argv[0], None
    for a in argv[1:]:
        if a in opts:
            cur = a
        elif cur:
            opts[cur].append(a)
        else:
            sys.stderr.write(__doc__)
            return 2
    if len(opts["--table"]) != 1 or len(opts["--library"]) != 1:
        sys.stderr.write(__doc__)
        return 2
    try:
        exports = exported_functions(opts["--library"][0])
        parts = int(opts["--parts"][0]) if opts["--parts"] else 8
        bind(outdir, opts["--table"][0], opts["--definitions"], opts["--headers"], exports, parts)
    except (BindError, kezgen.DefinitionError, OSError, ValueError,
            subprocess.CalledProcessError) as e:
        sys.stderr.write("%s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
