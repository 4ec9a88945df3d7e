"""The tests that read the standard test vectors, run without them: each stops at once,
its first line naming the missing folder, or a line naming the one missing file."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

# argv: test data folder, then the test programs
DATA = sys.argv[1] if __name__ == "__main__" else os.environ.get("KEZ_TESTDATA_DIR", "")
PROGRAMS = sys.argv[2:] if __name__ == "__main__" else []


def run(program, data_dir):
    env = dict(os.environ, KEZ_TESTDATA_DIR=data_dir)
    proc = subprocess.run([program], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=300)
    return proc.returncode, proc.stdout.splitlines()


class MissingTestdata(unittest.TestCase):
    def setUp(self):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name

    def test_missing_folder_is_the_first_line(self):
        absent = os.path.join(self.tmp, "absent")
        self.assertTrue(PROGRAMS)
        for program in PROGRAMS:
            with self.subTest(os.path.basename(program)):
                rc, lines = run(program, absent)
                self.assertNotEqual(rc, 0)
                self.assertEqual(lines[:1], ["test data missing: " + absent])

    def test_missing_file_is_named_and_stops_the_program(self):
        # A copy of the vectors with one STUN file taken away.
        copy = os.path.join(self.tmp, "data")
        shutil.copytree(DATA, copy, symlinks=True)
        gone = os.path.join(copy, "stun", "rfc5769-sample-request.bin")
        os.remove(gone)
        stun = [p for p in PROGRAMS if os.path.basename(p) == "stun_test"]
        if not stun:
            self.skipTest("stun_test is not part of this build")
        rc, lines = run(stun[0], copy)
        self.assertNotEqual(rc, 0)
        self.assertIn("test data missing: " + gone, lines)
        self.assertEqual(lines[-1], "test data missing: " + gone)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
