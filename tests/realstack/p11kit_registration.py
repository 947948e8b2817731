"""The installed module as p11-kit sees it. `cmake --install` into a staging root puts the module
where p11-kit looks for modules and a ".module" file that names it; installed for real (as root,
on a machine of its own) p11-kit list-modules loads it and shows the token of the fixture's
"TC-VORK3" card, and what was installed is removed again afterwards.

usage: p11kit_registration.py BUILD_DIR MODULE
"""
import fcntl
import os
import re
import subprocess
import sys
import tempfile
import unittest

BUILD_DIR, MODULE = sys.argv[1:3]
FIXTURE_TOKEN = "Simulated TC-VORK3"  # its serial number: 565A0001
SECONDS = 120
# Engineers and CI runs on one machine install one after another.
INSTALL_LOCK = "/run/lock/vorkzew-p11kit-install.lock"


def p11kit_variable(name):
    return subprocess.run(["pkg-config", "--variable", name, "p11-kit-1"], check=True,
                          capture_output=True, text=True).stdout.strip()


MODULE_PATH = p11kit_variable("p11_module_path")
MODULE_CONFIGS = p11kit_variable("p11_module_configs")
MODULE_FILE = os.path.basename(MODULE)
CONFIG_FILE = os.path.splitext(MODULE_FILE)[0].removeprefix("lib") + ".module"


def install(prefix, destdir=None):
    """Installs the build; returns the files installed."""
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    if destdir is not None:
        env["DESTDIR"] = destdir
    subprocess.run(["cmake", "--install", BUILD_DIR, "--prefix", prefix], check=True,
                   capture_output=True, env=env, timeout=SECONDS)
    with open(os.path.join(BUILD_DIR, "install_manifest.txt")) as f:
        return [line.strip() for line in f if line.strip()]


def module_setting(config_text):
    found = re.findall(r"^\s*module\s*:\s*(\S+)\s*$", config_text, re.M)
    return found[0] if len(found) == 1 else None


class StagedInstall(unittest.TestCase):
    def test_module_file_names_the_module_installed_beside_it(self):
        with tempfile.TemporaryDirectory() as stage:
            install("/usr/local", destdir=stage)
            config = os.path.join(stage + MODULE_CONFIGS, CONFIG_FILE)
            with open(config) as f:
                named = module_setting(f.read())
            self.assertEqual(named, MODULE_FILE)
            # A bare name is looked up in p11-kit's module directory.
            installed = os.path.join(stage + MODULE_PATH, named)
            with open(installed, "rb") as f:
                self.assertEqual(f.read(4), b"\x7fELF", installed)


@unittest.skipUnless(os.geteuid() == 0, "installing for real needs root")
class RealInstall(unittest.TestCase):
    def setUp(self):
        self.lock = open(INSTALL_LOCK, "w")
        self.addCleanup(self.lock.close)
        fcntl.flock(self.lock, fcntl.LOCK_EX)
        self.addCleanup(fcntl.flock, self.lock, fcntl.LOCK_UN)
        targets = [os.path.join(MODULE_PATH, MODULE_FILE), os.path.join(MODULE_CONFIGS,
                                                                          CONFIG_FILE)]
        present = [t for t in targets if os.path.exists(t)]
        if present:
            self.skipTest("installed already, not by this test: %s" % present)
        # Whatever else the build installs goes under a prefix of its own.
        self.prefix = tempfile.TemporaryDirectory()
        self.addCleanup(self.prefix.cleanup)
        self.installed = []
        self.addCleanup(self.remove_installed)
        self.installed = install(self.prefix.name)

    def remove_installed(self):
        for path in self.installed:
            if os.path.lexists(path):
                os.remove(path)

    def test_p11kit_lists_the_module_and_the_token_of_the_card(self):
        done = subprocess.run(["p11-kit", "list-modules"], capture_output=True, text=True,
                              timeout=SECONDS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        # One block per module: its name at the line start, indented fields and tokens below.
        blocks = re.split(r"^(?=\S)", done.stdout, flags=re.M)
        name = CONFIG_FILE.removesuffix(".module")
        ours = [b for b in blocks if b.startswith(name + ":")]
        self.assertEqual(len(ours), 1, done.stdout + done.stderr)
        self.assertEqual(ours[0].splitlines()[0], "%s: %s" % (name, MODULE_FILE))
        self.assertIn("library-manufacturer: VORK-ZEW", ours[0])
        token = ours[0].split("token: " + FIXTURE_TOKEN + "\n", 1)
        self.assertEqual(len(token), 2, ours[0])
        self.assertIn("serial-number: 565A0001", token[1].split("token: ")[0])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
