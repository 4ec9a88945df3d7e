"""kezgen's parser: names derived from type names, and clear errors for bad definitions."""

import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), ".."))
import kezgen  # noqa: E402


def parse_text(text):
    with tempfile.NamedTemporaryFile("w", suffix=".kez", delete=False) as f:
        f.write(text)
    try:
        return kezgen.parse(f.name)
    finally:
        os.unlink(f.name)


class Names(unittest.TestCase):
    def test_derived_names(self):
        cases = [("KezLogRecord", "kez_log_record", "KEZ_TYPE_LOG_RECORD"),
                 ("KezH264VideoParams", "kez_h264_video_params", "KEZ_TYPE_H264_VIDEO_PARAMS"),
                 ("KezVsDebugAppender", "kez_vs_debug_appender", "KEZ_TYPE_VS_DEBUG_APPENDER"),
                 ("GstElement", "gst_element", "GST_TYPE_ELEMENT")]
        for name, prefix, macro in cases:
            self.assertEqual(kezgen.snake(name), prefix)
            self.assertEqual(kezgen.type_macro(name), macro)


class Errors(unittest.TestCase):
    CASES = [
        ("unknown kind", "struct KezFoo\n", "expected one of"),
        ("unknown directive", "class KezFoo\n  colour red\n", "'colour' is not a directive of a class"),
        ("unknown type", "class KezFoo\n  property a integer\n", "unknown type 'integer'"),
        ("underscore property", "class KezFoo\n  property a_b int\n", "lower case with hyphens"),
        ("duplicate property", "class KezFoo\n  property a int\n  property a int\n", "declared twice"),
        ("enum without default", "class KezFoo\n  property k enum:KezKind\n", "needs default="),
        ("listener result", "listener KezL\n  slot get() -> int\n", "listener slots return nothing"),
        ("interface noop", "interface KezI\n  slot run() noop\n", "interface slots have no default"),
        ("bad slot", "interface KezI\n  slot run\n", "must look like name("),
        ("list without of", "list KezFooList KezFoo\n", "list NAME of ELEMENT"),
        ("equal without copy", "list KezFooList of KezFoo equal\n", "needs copy too"),
        ("no namespace", "class Foo\n", "needs a namespace"),
        ("bad dispatcher", "listener KezL\n  property dispatcher object:KezOther\n", "object:KezDispatcher"),
        ("indented first", "  property a int\n", "outside a type"),
        ("first-wins without result", "interface KezI\n  signal done() first-wins\n", "needs a signal that returns"),
    ]

    def test_errors_name_the_line_and_the_fault(self):
        for what, text, expected in self.CASES:
            with self.subTest(what):
                with self.assertRaises(kezgen.DefinitionError) as ctx:
                    parse_text(text)
                self.assertIn(expected, str(ctx.exception))
                self.assertRegex(str(ctx.exception), r"\.kez:\d+")

    def test_missing_marshaller_is_named(self):
        types = parse_text("class KezFoo\n  signal odd(double a, double b)\n")
        with tempfile.NamedTemporaryFile("w", suffix=".list", delete=False) as f:
            f.write("VOID:INT,INT\n")
        try:
            with self.assertRaises(kezgen.DefinitionError) as ctx:
                kezgen.check_marshallers(types, f.name)
            self.assertIn("VOID:DOUBLE,DOUBLE", str(ctx.exception))
        finally:
            os.unlink(f.name)


if __name__ == "__main__":
    unittest.main()
