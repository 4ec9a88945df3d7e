"""scripts/setup.sh with apt-get, dpkg-query, sudo, id, locale and localedef replaced by
stubs on PATH.

Nothing is installed: the stubs keep the package state in a temporary folder."""
import concurrent.futures
import os
import stat
import subprocess
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup.sh")

# Installed unless marked missing; apt-get install clears the marks of what it is given,
# except the packages listed in $STUB_BROKEN, and fails with $STUB_INSTALL_RC.
STUBS = {
    "dpkg-query": r"""#!/bin/sh
shift 2  # -W -f=...
rc=0
for pkg in "$@"; do
  if [ -e "$STUB_STATE/missing/$pkg" ]; then
    echo "dpkg-query: no packages found matching $pkg" >&2
    rc=1
  else
    echo "$pkg install ok installed"
  fi
done
exit $rc
""",
    "apt-get": r"""#!/bin/sh
echo "sudo=${STUB_VIA_SUDO:-0} policy=$([ -e "$POLICY_RC_D" ] && echo 1 || echo 0) $*" >>"$STUB_STATE/apt.log"
case "$1" in
update) exit "${STUB_UPDATE_RC:-0}" ;;
install)
  [ "${STUB_INSTALL_RC:-0}" -ne 0 ] && exit "$STUB_INSTALL_RC"
  for a in "$@"; do
    case " $STUB_BROKEN " in *" $a "*) continue ;; esac
    rm -f "$STUB_STATE/missing/$a"
  done ;;
esac
exit 0
""",
    "sudo": r"""#!/bin/sh
echo "$*" >>"$STUB_STATE/sudo.log"
STUB_VIA_SUDO=1 exec "$@"
""",
    "id": r"""#!/bin/sh
echo "$STUB_UID"
""",
    "locale": r"""#!/bin/sh
echo C
cat "$STUB_STATE/locales" 2>/dev/null
""",
    "localedef": r"""#!/bin/sh
echo "sudo=${STUB_VIA_SUDO:-0} $*" >>"$STUB_STATE/localedef.log"
[ "${STUB_LOCALEDEF_RC:-0}" -ne 0 ] && exit "$STUB_LOCALEDEF_RC"
echo de_DE.utf8 >>"$STUB_STATE/locales"
""",
}


def read(*path):
    path = os.path.join(*path)
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


class SetupScript(unittest.TestCase):
    def run_setup(self, uid=0, missing=(), policy_present=False, install_rc=0, update_rc=0,
                  broken=(), locale_present=True, localedef_rc=0):
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        bindir = os.path.join(tmp.name, "bin")
        state = os.path.join(tmp.name, "state")
        os.makedirs(bindir)
        os.makedirs(os.path.join(state, "missing"))
        for name, text in STUBS.items():
            path = os.path.join(bindir, name)
            with open(path, "w") as f:
                f.write(text)
            os.chmod(path, stat.S_IRWXU)
        if locale_present:
            with open(os.path.join(state, "locales"), "w") as f:
                f.write("de_DE.utf8\n")
        for p in missing:
            open(os.path.join(state, "missing", p), "w").close()
        policy = os.path.join(tmp.name, "policy-rc.d")
        if policy_present:
            with open(policy, "w") as f:
                f.write("#!/bin/sh\nexit 0\n")
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ["PATH"], STUB_STATE=state,
                   STUB_UID=str(uid), POLICY_RC_D=policy, STUB_INSTALL_RC=str(install_rc),
                   STUB_UPDATE_RC=str(update_rc), STUB_BROKEN=" ".join(broken),
                   STUB_LOCALEDEF_RC=str(localedef_rc))
        proc = subprocess.run(["bash", SCRIPT], env=env, capture_output=True, text=True,
                              timeout=60)

        return proc, read(state, "apt.log").splitlines(), read(state, "sudo.log").splitlines(), \
            read(policy) if os.path.exists(policy) else None, \
            read(state, "localedef.log").splitlines()

    def test_exit_status_of_every_path(self):
        # (what, uid, policy file present, install rc, update rc, broken, expected rc)
        cases = [
            ("all present", 0, False, 0, 0, (), 0),
            ("install as root", 0, False, 0, 0, (), 0),
            ("install as root, policy file present", 0, True, 0, 0, (), 0),
            ("install through sudo", 1000, False, 0, 0, (), 0),
            ("install through sudo, policy file present", 1000, True, 0, 0, (), 0),
            ("install fails", 0, False, 100, 0, (), 100),
            ("install fails through sudo, policy file present", 1000, True, 100, 0, (), 100),
            ("update fails", 0, False, 0, 100, (), 100),
            ("apt-get succeeds but a package stays missing", 0, True, 0, 0, ("coturn",), 1),
        ]
        def run(case):
            what, uid, policy_present, install_rc, update_rc, broken, _ = case
            missing = () if what == "all present" else ("cmake", "coturn")
            return self.run_setup(uid, missing, policy_present, install_rc, update_rc, broken)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for case, (proc, apt, sudo, policy, localedef) in zip(cases, results):
            what, uid, policy_present, install_rc, update_rc, broken, expected = case
            missing = what != "all present"
            with self.subTest(what):
                self.assertEqual(proc.returncode, expected, proc.stdout + proc.stderr)
                self.assertEqual(localedef, [])  # the locale is there already
                if not missing:
                    self.assertEqual(apt, [])
                    self.assertIn("setup: all packages present", proc.stdout)
                    continue
                if update_rc == 0:
                    install = [l for l in apt if " install " in l]
                    self.assertEqual(len(install), 1, apt)
                    self.assertTrue(install[0].endswith(" cmake coturn"), install[0])
                    # Services stay down while packages install.
                    self.assertIn(" policy=1 ", install[0])
                # Every apt-get call goes through sudo exactly when not root.
                self.assertTrue(all(l.startswith("sudo=%d " % (uid != 0)) for l in apt), apt)
                if uid == 0:
                    self.assertEqual(sudo, [])
                # A policy file found is left as it was; one added is removed on every path.
                self.assertEqual(policy, "#!/bin/sh\nexit 0\n" if policy_present else None)
                if expected == 0:
                    self.assertIn("setup: done", proc.stdout)
                if broken:
                    self.assertIn("still missing after the install: coturn", proc.stderr)

    def test_locale_is_added_when_missing(self):
        # (what, uid, packages missing, localedef rc, expected rc, expected localedef call)
        cases = [
            ("as root", 0, (), 0, 0, "sudo=0 -i de_DE -f UTF-8 de_DE.UTF-8"),
            ("through sudo", 1000, (), 0, 0, "sudo=1 -i de_DE -f UTF-8 de_DE.UTF-8"),
            ("after an install", 0, ("cmake",), 0, 0, "sudo=0 -i de_DE -f UTF-8 de_DE.UTF-8"),
            ("localedef fails", 0, (), 1, 1, "sudo=0 -i de_DE -f UTF-8 de_DE.UTF-8"),
        ]

        def run(case):
            _, uid, missing, localedef_rc, _, _ = case
            return self.run_setup(uid, missing, locale_present=False, localedef_rc=localedef_rc)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            results = list(pool.map(run, cases))
        for case, (proc, _, _, _, localedef) in zip(cases, results):
            what, _, _, _, expected, call = case
            with self.subTest(what):
                self.assertEqual(proc.returncode, expected, proc.stdout + proc.stderr)
                self.assertEqual(localedef, [call])


if __name__ == "__main__":
    unittest.main()
