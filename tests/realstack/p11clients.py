"""PKCS#11 clients in processes of their own, and a second simulated card, for the end-to-end
tests on the real stack.

A `Client` starts this file as a worker process that loads one module with PyKCS11 and answers
one command per line, so that a test can drive several modules side by side (as two
applications would) and give every answer a deadline. A `SimulatedCard` drives one simulator of
scripts/realstack: the ctest fixture's "TC-VORK3" card in "Virtual PCD 00 00", or the cards that a
test puts into "Virtual PCD 00 01".
"""
import json
import os
import select
import subprocess
import sys
import time

FIRST_SLOT = 0x10000
SECOND_SLOT = 0x10001
FIRST_READER = "Virtual PCD 00 00"
SECOND_READER = "Virtual PCD 00 01"
SECOND_READER_PORT = "35964"
# CKF_REMOVABLE_DEVICE | CKF_HW_SLOT, and CKF_TOKEN_PRESENT while the module takes the card.
NO_TOKEN_SLOT_FLAGS = 0x6
TOKEN_SLOT_FLAGS = 0x7

# Generous: a national-eID identification resets the card, and the sanitizer build is slower.
ANSWER_SECONDS = 30
_PREFIX = "p11> "


class Client:
    """A PKCS#11 application in a process of its own, with one module loaded."""

    def __init__(self, module):
        self.module = os.path.basename(module)
        self._proc = subprocess.Popen([sys.executable, __file__, module], stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, text=False)
        self._buffer = b""
        self._answer()  # the module is loaded and initialised

    def slots(self, token_present):
        return self._call("slots", token_present)

    def slot_info(self, slot):
        """(description, flags) of C_GetSlotInfo."""
        return tuple(self._call("info", slot))

    def wait_for_slot_event(self):
        """The slot of the next event, from a blocking C_WaitForSlotEvent."""
        return self._call("wait")

    def certificates(self, slot):
        """(label, DER value in hex) of every certificate a public session of the slot finds."""
        return [tuple(c) for c in self._call("certificates", slot)]

    def public_keys(self, slot):
        """(label, modulus in hex) of every public key a public session of the slot finds."""
        return [tuple(k) for k in self._call("public_keys", slot)]

    def token_info(self, slot):
        """(label, serial number) of C_GetTokenInfo, blanks stripped."""
        return tuple(self._call("token", slot))

    def token_error(self, slot):
        """The code C_GetTokenInfo fails with, or None when it succeeds."""
        return self._call("token_error", slot)

    def cycle(self, times):
        """C_Finalize then C_Initialize, `times` times on the loaded module; the (cycle, code)
        of every call that failed."""
        return self._call("cycle", times)

    def close(self):
        if self._proc.poll() is None:
            self._proc.stdin.close()
            try:
                self._proc.wait(timeout=ANSWER_SECONDS)
            except subprocess.TimeoutExpired:
                self._proc.kill()
                self._proc.wait()
        self._proc.stdout.close()
        return self._proc.returncode

    def _call(self, *command):
        self._proc.stdin.write((json.dumps(command) + "\n").encode())
        self._proc.stdin.flush()
        return self._answer(command)

    def _answer(self, command=("load",)):
        deadline = time.monotonic() + ANSWER_SECONDS
        fd = self._proc.stdout.fileno()
        while True:
            while b"\n" in self._buffer:
                line, self._buffer = self._buffer.split(b"\n", 1)
                text = line.decode(errors="replace")
                if text.startswith(_PREFIX):
                    answer = json.loads(text[len(_PREFIX):])
                    if "rv" in answer:
                        raise AssertionError("%s: %s returned 0x%X" %
                                             (self.module, command, answer["rv"]))
                    return answer["ok"]
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                self._proc.kill()
                raise AssertionError("%s: no answer to %s within %d s" %
                                     (self.module, command, ANSWER_SECONDS))
            chunk = os.read(fd, 4096)
            if not chunk:
                raise AssertionError("%s: the client ended (%s) during %s" %
                                     (self.module, self._proc.wait(), command))
            self._buffer += chunk


def pcscd_threads():
    """The number of threads of the running pcscd (one serves each PC/SC context)."""
    pids = subprocess.run(["pgrep", "-x", "pcscd"], capture_output=True, text=True,
                          env={k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}).stdout
    for pid in pids.split():
        # An ended pcscd that is not reaped yet is listed too; it has no threads to count.
        try:
            with open("/proc/%s/status" % pid) as status:
                fields = dict(line.split(":", 1) for line in status if ":" in line)
        except FileNotFoundError:
            continue
        if not fields.get("State", "").strip().startswith("Z") and "Threads" in fields:
            return int(fields["Threads"].split()[0])
    raise AssertionError("no running pcscd reports a thread count")


def nss_database(test, folder, module, pin):
    """A new NSS database in the folder with the module added, and a file holding the PIN for
    certutil's -f: (database, PIN file). A modutil failure fails the test."""
    database = "sql:" + folder
    pin_file = os.path.join(folder, "pin")
    with open(pin_file, "w") as f:
        f.write(pin + "\n")
    for command in (["modutil", "-create", "-dbdir", database, "-force"],
                    ["modutil", "-add", "vorkzew", "-libfile", module, "-dbdir", database,
                     "-force"]):
        done = subprocess.run(command, capture_output=True, text=True, timeout=ANSWER_SECONDS)
        test.assertEqual(done.returncode, 0, done.stdout + done.stderr)
    return database, pin_file


def in_fresh_process(script, *args, timeout=ANSWER_SECONDS):
    """Runs the script with the arguments in a process of its own and returns the JSON value of
    the last line it prints; a process that fails raises with what it printed."""
    done = subprocess.run([sys.executable, script, *args], capture_output=True, text=True,
                          timeout=timeout)
    if done.returncode != 0:
        raise AssertionError("%s %s: exit %d\n%s%s" % (os.path.basename(script), " ".join(args),
                                                       done.returncode, done.stdout, done.stderr))
    return json.loads(done.stdout.strip().splitlines()[-1])


class P11toolCase:
    """For unittest cases that run GnuTLS p11tool on the module; the script sets `module`."""
    module = None
    pin = "1234"
    p11tool_seconds = 120

    def p11tool(self, *args, check=True):
        """p11tool's output; a failure fails the test unless check is False."""
        env = dict(os.environ, GNUTLS_PIN=self.pin)
        result = subprocess.run(["p11tool", "--provider", self.module, *args], capture_output=True,
                                text=True, env=env, timeout=self.p11tool_seconds)
        if check and result.returncode != 0:
            self.fail("p11tool %s: %s%s" % (" ".join(args), result.stdout, result.stderr))
        return result.stdout

    def token_url(self):
        """The URL of the one token that p11tool sees."""
        urls = [u for u in self.p11tool("--list-token-urls").splitlines() if u.startswith("pkcs11:")]
        self.assertEqual(len(urls), 1, urls)
        return urls[0]


class SimulatedCard:
    """One simulator of scripts/realstack, known by its state directory."""

    def __init__(self, script, simulator, state_dir):
        self._script = script
        self._simulator = simulator
        self._dir = state_dir

    def start(self, profile, port=SECOND_READER_PORT, delay_ms=0):
        """A new card of that profile in the port's reader, answering each command delay_ms
        late; returns once pcsc-lite sees it."""
        self._run("start", "--port", port, "--profile", profile, "--sim", self._simulator,
                  "--delay", str(delay_ms))

    def stop(self):
        """Ends the simulator; returns once pcsc-lite shows the reader empty."""
        self._run("stop")

    def remove(self):
        """Takes the card out; returns once pcsc-lite shows the reader empty."""
        self._run("remove")

    def insert(self):
        """Puts the card back; returns once pcsc-lite sees it."""
        self._run("insert")

    def _run(self, action, *args):
        # The sanitizer runtime that the clients preload is not for the script's tools (pgrep
        # hangs with it); the simulator carries its own.
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        # start may wait for another simulator to give the reader up.
        subprocess.run([self._script, action, "--dir", self._dir, *args], check=True, env=env,
                       timeout=120)



def run_on_own_card(script, simulator, fixture_dir, second_dir, profile):
    """Runs the calling script's unittest cases with a card of the profile of its own in the
    second reader and the fixture's card out meanwhile, so that it is the only token; returns the
    process's exit code."""
    import unittest
    fixture_card = SimulatedCard(script, simulator, fixture_dir)
    own_card = SimulatedCard(script, simulator, second_dir)
    fixture_card.remove()
    try:
        own_card.start(profile)
        try:
            result = unittest.main(module="__main__", argv=sys.argv[:1], verbosity=2,
                                   exit=False).result
        finally:
            own_card.stop()
    finally:
        fixture_card.insert()
    return 0 if result.wasSuccessful() else 1

def _serve(module):
    import PyKCS11  # only the worker needs the binding

    def answer(**kw):
        sys.stdout.write(_PREFIX + json.dumps(kw) + "\n")
        sys.stdout.flush()

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    answer(ok=True)
    for line in sys.stdin:
        op, *args = json.loads(line)
        try:
            if op == "slots":
                answer(ok=lib.getSlotList(tokenPresent=args[0]))
            elif op == "info":
                info = lib.getSlotInfo(args[0])
                answer(ok=[info.slotDescription, info.flags])
            elif op == "wait":
                answer(ok=lib.waitForSlotEvent(0))
            elif op in ("certificates", "public_keys"):
                objectClass, valueType = ((PyKCS11.CKO_CERTIFICATE, PyKCS11.CKA_VALUE)
                                          if op == "certificates" else
                                          (PyKCS11.CKO_PUBLIC_KEY, PyKCS11.CKA_MODULUS))
                session = lib.openSession(args[0])
                found = []
                for handle in session.findObjects([(PyKCS11.CKA_CLASS, objectClass)]):
                    label, value = session.getAttributeValue(handle,
                                                             [PyKCS11.CKA_LABEL, valueType])
                    found.append([label, bytes(value).hex()])
                session.closeSession()
                answer(ok=found)
            elif op == "token":
                info = lib.getTokenInfo(args[0])
                answer(ok=[info.label.strip(), info.serialNumber.strip()])
            elif op == "token_error":
                try:
                    lib.getTokenInfo(args[0])
                    answer(ok=None)
                except PyKCS11.PyKCS11Error as e:
                    answer(ok=e.value)
            elif op == "cycle":
                failed = []
                for i in range(args[0]):
                    for call in (lib.lib.C_Finalize, lib.lib.C_Initialize):
                        rv = call()
                        if rv != PyKCS11.CKR_OK:
                            failed.append([i, call.__name__, rv])
                answer(ok=failed)
            else:
                raise ValueError("unknown command " + op)
        except PyKCS11.PyKCS11Error as e:
            answer(rv=e.value)


if __name__ == "__main__":
    _serve(sys.argv[1])
