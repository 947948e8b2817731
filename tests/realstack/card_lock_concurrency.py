"""Two processes with two threads each work on one token of the real stack at once, for a bounded
time: they search, read values, log in and out and sign, each thread in sessions of its own. The
card lock serialises them: every call returns CKR_OK or a code that the call may give while the
other threads change the login state or run the token's one search (or the lock's own
time-out, CKR_GENERAL_ERROR); nothing hangs, every kind of call succeeds in every process,
and every signature made verifies with the certificate's key for the digest its own thread gave.

Then two processes of one thread each, on a card that answers at a real card's pace
(PACED_DELAY_MS an exchange), each in a loop of open, login, find, sign, logout, close that calls
back-to-back from its very first call: the lock serves them in turn, so neither runs into the
lock's time-out and each makes at least a third of the rounds.

And a process that starts while another one calls back-to-back on that pace: its first calls
(the slot list with the token filter, then opening a session), which connect and identify the card
under the global mutex, take their turn on the reader's mutex as well, so they are served at the
next release, and the other process's later calls wait for them.
The card is "tc-vork3-objects" in "Virtual PCD 00 01".

The workers call the module through ctypes, which lets go of the interpreter lock during each
call, so that the two threads of a process really are inside the module at once.

usage: card_lock_concurrency.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR SAMPLES_DIR [CASE]
           (CASE: the name of the one test class to run)
(scripts/bench runs the paced pair through run_paced_pair.)
"""
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import unittest

CK_ULONG = ctypes.c_ulong
CKR_OK = 0x0
CKR_GENERAL_ERROR = 0x5
CKR_KEY_HANDLE_INVALID = 0x60
CKR_OPERATION_ACTIVE = 0x90
CKR_OPERATION_NOT_INITIALIZED = 0x91
CKR_OBJECT_HANDLE_INVALID = 0x82
CKR_USER_ALREADY_LOGGED_IN = 0x100
CKR_USER_NOT_LOGGED_IN = 0x101
CKF_OS_LOCKING_OK = 0x2
CKF_SERIAL_SESSION = 0x4
CKU_USER = 1
CKA_CLASS, CKA_LABEL, CKA_VALUE, CKA_ID = 0x0, 0x3, 0x11, 0x102
CKO_DATA, CKO_CERTIFICATE, CKO_PRIVATE_KEY = 0x0, 0x1, 0x3
CKM_RSA_PKCS = 0x1

SECOND_SLOT = 0x10001
PIN = b"1234"
SIGNING_KEY = "Signing key"
WORK_SECONDS = 8
# Past the lock's 10 s time-out, and the slow sanitizer build: a worker still running then hangs.
HANG_SECONDS = WORK_SECONDS + 90
# What a call may give besides CKR_OK while other threads of the process log out, other
# processes hold the lock past its time-out, or a private object leaves the view.
ALLOWED = {
    "C_OpenSession": set(),
    # A search belongs to the token: another thread's search may be running.
    "C_FindObjectsInit": {CKR_OPERATION_ACTIVE},
    "C_FindObjects": set(),
    "C_FindObjectsFinal": set(),
    "C_GetAttributeValue": {CKR_OBJECT_HANDLE_INVALID},
    "C_Login": {CKR_USER_ALREADY_LOGGED_IN},
    "C_SignInit": {CKR_KEY_HANDLE_INVALID, CKR_OBJECT_HANDLE_INVALID, CKR_USER_NOT_LOGGED_IN},
    # Another thread's C_Logout ends the signature this thread began with the private key.
    "C_Sign": {CKR_USER_NOT_LOGGED_IN},
    "C_Logout": {CKR_USER_NOT_LOGGED_IN},
    "C_CloseSession": set(),
}
# The paced loop: a card exchange as slow as a real card's, and long enough a run that opening a
# session (its directory reads take about 2 s at that pace) happens many times in each process.
PACED_DELAY_MS = 45
PACED_SECONDS = 30
# The paced loop allows nothing but CKR_OK: the processes share no session or login state.
PACED_ALLOWED = {name: set() for name in ALLOWED}
# The DER prefix of a SHA-1 DigestInfo: each thread signs one of its own digest.
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")


class CK_ATTRIBUTE(ctypes.Structure):
    _fields_ = [("type", CK_ULONG), ("pValue", ctypes.c_void_p), ("ulValueLen", CK_ULONG)]


class CK_MECHANISM(ctypes.Structure):
    _fields_ = [("mechanism", CK_ULONG), ("pParameter", ctypes.c_void_p),
                ("ulParameterLen", CK_ULONG)]


class CK_C_INITIALIZE_ARGS(ctypes.Structure):
    _fields_ = [("CreateMutex", ctypes.c_void_p), ("DestroyMutex", ctypes.c_void_p),
                ("LockMutex", ctypes.c_void_p), ("UnlockMutex", ctypes.c_void_p),
                ("flags", CK_ULONG), ("pReserved", ctypes.c_void_p)]


class Worker:
    """One application: the module loaded once, threads that share its login state."""

    def __init__(self, module, allowed=None):
        self.lib = ctypes.CDLL(module)
        self.allowed = allowed or ALLOWED
        self.codes = {}  # "call rv" -> how many times
        self.longest_call = (0.0, "")  # seconds and call, waiting for the card lock included
        self.unexpected = []
        self.signatures = []  # (signed digest, signature), checked once the threads are done
        self.calls = None  # when a list: (start, end, call, rv) of every call, CLOCK_MONOTONIC
        self._mutex = threading.Lock()

    def call(self, name, *args):
        start = time.monotonic()
        rv = getattr(self.lib, name)(*args)
        end = time.monotonic()
        took = end - start
        with self._mutex:
            if self.calls is not None:
                self.calls.append((start, end, name, rv))
            self.longest_call = max(self.longest_call, (took, name))
            if os.environ.get("CARD_LOCK_TRACE"):
                sys.stderr.write("%d %.3f %s %.3f 0x%X\n" % (os.getpid(), start, name, took, rv))
            key = "%s 0x%X" % (name, rv)
            self.codes[key] = self.codes.get(key, 0) + 1
            if rv != CKR_OK and rv != CKR_GENERAL_ERROR and rv not in self.allowed[name]:
                self.unexpected.append(key)
        return rv

    def initialize(self):
        args = CK_C_INITIALIZE_ARGS(flags=CKF_OS_LOCKING_OK)
        rv = self.lib.C_Initialize(ctypes.byref(args))
        if rv != CKR_OK:
            raise RuntimeError("C_Initialize returned 0x%X" % rv)

    def find(self, session, template):
        count = len(template)
        attributes = (CK_ATTRIBUTE * max(count, 1))(*template)
        if self.call("C_FindObjectsInit", session, attributes, CK_ULONG(count)) != CKR_OK:
            return []
        handles = (CK_ULONG * 32)()
        found = CK_ULONG(0)
        rv = self.call("C_FindObjects", session, handles, CK_ULONG(32), ctypes.byref(found))
        self.call("C_FindObjectsFinal", session)
        return list(handles[:found.value]) if rv == CKR_OK else []

    def read(self, session, handle, attribute):
        """The attribute's value, or None."""
        template = CK_ATTRIBUTE(attribute, None, 0)
        if self.call("C_GetAttributeValue", session, CK_ULONG(handle), ctypes.byref(template),
                     CK_ULONG(1)) != CKR_OK:
            return None
        buffer = ctypes.create_string_buffer(max(template.ulValueLen, 1))
        template.pValue = ctypes.cast(buffer, ctypes.c_void_p)
        if self.call("C_GetAttributeValue", session, CK_ULONG(handle), ctypes.byref(template),
                     CK_ULONG(1)) != CKR_OK:
            return None
        return buffer.raw[:template.ulValueLen]

    def key_handle(self, session, label):
        """The handle of the private key with the label, or None when the search finds none."""
        text = label.encode()
        buffer = ctypes.create_string_buffer(text, len(text))
        key_class = CK_ULONG(CKO_PRIVATE_KEY)
        keys = self.find(session, [
            CK_ATTRIBUTE(CKA_CLASS, ctypes.cast(ctypes.byref(key_class), ctypes.c_void_p),
                         ctypes.sizeof(key_class)),
            CK_ATTRIBUTE(CKA_LABEL, ctypes.cast(buffer, ctypes.c_void_p), len(text))])
        return keys[0] if keys else None

    def sign_with(self, session, key):
        """(digest, signature) of one signature by the key of a digest of this thread's own, or
        None when a call fails."""
        mechanism = CK_MECHANISM(CKM_RSA_PKCS, None, 0)
        if self.call("C_SignInit", session, ctypes.byref(mechanism), CK_ULONG(key)) != CKR_OK:
            return None
        digest = hashlib.sha1(b"%d %f" % (threading.get_ident(), time.monotonic())).digest()
        data = SHA1_DIGEST_INFO + digest
        signature = ctypes.create_string_buffer(512)
        length = CK_ULONG(512)
        if self.call("C_Sign", session, data, CK_ULONG(len(data)), signature,
                     ctypes.byref(length)) != CKR_OK:
            return None
        return digest, signature.raw[:length.value]

    def sign(self, session):
        key = self.key_handle(session, SIGNING_KEY)
        signed = self.sign_with(session, key) if key is not None else None
        if signed:
            with self._mutex:
                self.signatures.append(signed)

    def round(self):
        session = CK_ULONG(0)
        if self.call("C_OpenSession", CK_ULONG(SECOND_SLOT), CK_ULONG(CKF_SERIAL_SESSION), None,
                     None, ctypes.byref(session)) != CKR_OK:
            return
        try:
            for handle in self.find(session, []):
                object_class = self.read(session, handle, CKA_CLASS)
                if object_class is None:
                    continue
                self.read(session, handle, CKA_LABEL)
                object_class = int.from_bytes(object_class, sys.byteorder)
                if object_class != CKO_DATA:
                    self.read(session, handle, CKA_ID)
                if object_class in (CKO_CERTIFICATE, CKO_DATA):
                    self.read(session, handle, CKA_VALUE)
            self.call("C_Login", session, CK_ULONG(CKU_USER), PIN, CK_ULONG(len(PIN)))
            self.sign(session)
            self.call("C_Logout", session)
        finally:
            self.call("C_CloseSession", session)

    def paced_rounds(self, slot, seconds, record=False):
        """The loop of one paced process: how many rounds it completed in the time (and, with
        record, every call it made). Says "ready" and waits for a line on its input before the
        loop; the loop's first call is the process's first call on a card."""
        self.initialize()
        session = CK_ULONG(0)
        print("ready", flush=True)
        sys.stdin.readline()
        self.codes, self.longest_call, self.unexpected = {}, (0.0, ""), []
        if record:
            self.calls = []
        deadline = time.monotonic() + seconds
        rounds = 0
        while time.monotonic() < deadline:
            if self.call("C_OpenSession", CK_ULONG(slot), CK_ULONG(CKF_SERIAL_SESSION), None,
                         None, ctypes.byref(session)) != CKR_OK:
                continue
            try:
                self.call("C_Login", session, CK_ULONG(CKU_USER), PIN, CK_ULONG(len(PIN)))
                self.sign(session)
                self.call("C_Logout", session)
            finally:
                if self.call("C_CloseSession", session) == CKR_OK:
                    rounds += 1
        self.lib.C_Finalize(None)
        return {"rounds": rounds, "longest_call": round(self.longest_call[0], 2),
                "longest_call_name": self.longest_call[1],
                "codes": self.codes, "unexpected": sorted(set(self.unexpected)),
                "calls": self.calls}

    def first_calls(self, slot, list_first):
        """A process's first calls on the card: with list_first, the slot list with the token
        filter (count, then fill); then a session opened and closed. Every call, and the slots
        listed."""
        self.calls = []
        self.initialize()
        count = CK_ULONG(0)
        slots = (CK_ULONG * 1)()
        if list_first:
            self.call("C_GetSlotList", CK_ULONG(1), None, ctypes.byref(count))
            slots = (CK_ULONG * max(count.value, 1))()
            self.call("C_GetSlotList", CK_ULONG(1), slots, ctypes.byref(count))
        session = CK_ULONG(0)
        if self.call("C_OpenSession", CK_ULONG(slot), CK_ULONG(CKF_SERIAL_SESSION), None, None,
                     ctypes.byref(session)) == CKR_OK:
            self.call("C_CloseSession", session)
        self.lib.C_Finalize(None)
        return {"calls": self.calls, "slots": list(slots[:count.value])}

    def bad_signatures(self, certificate_file):
        """How many of the signatures do not verify with the certificate's key."""
        from cryptography import x509
        from cryptography.exceptions import InvalidSignature
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, utils
        with open(certificate_file, "rb") as f:
            key = x509.load_der_x509_certificate(f.read()).public_key()
        bad = 0
        for digest, signature in self.signatures:
            try:
                key.verify(signature, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA1()))
            except InvalidSignature:
                bad += 1
        return bad

    def run(self, seconds, certificate_file, threads=2):
        self.initialize()
        deadline = time.monotonic() + seconds
        errors = []

        def loop():
            try:
                while time.monotonic() < deadline:
                    self.round()
            except Exception as e:  # reported, not swallowed
                errors.append(repr(e))

        workers = [threading.Thread(target=loop) for _ in range(threads)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        self.lib.C_Finalize(None)
        return {"codes": self.codes, "unexpected": sorted(set(self.unexpected)),
                "errors": errors,
                "bad_signatures": self.bad_signatures(certificate_file)}


class TwoProcessesTwoThreadsEach(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        CARD.start("tc-vork3-objects")

    def test_every_call_succeeds_or_gives_an_allowed_code_and_nothing_hangs(self):
        processes = [subprocess.Popen([sys.executable, __file__, "--worker", MODULE,
                                       str(WORK_SECONDS), SIGNING_CERTIFICATE],
                                      stdout=subprocess.PIPE, text=True)
                     for _ in range(2)]
        results = []
        try:
            for p in processes:
                out, _ = p.communicate(timeout=HANG_SECONDS)
                self.assertEqual(p.returncode, 0, out)
                results.append(json.loads(out.strip().splitlines()[-1]))
        except subprocess.TimeoutExpired:
            self.fail("a process still runs %d s after its work should have ended" % HANG_SECONDS)
        finally:
            for p in processes:
                if p.poll() is None:
                    p.kill()
                    p.wait()
        for number, result in enumerate(results):
            print("process %d: %s" % (number, json.dumps(result["codes"], sort_keys=True)))
            self.assertEqual(result["errors"], [], number)
            self.assertEqual(result["unexpected"], [], number)
            self.assertEqual(result["bad_signatures"], 0, number)
            calls = ["C_OpenSession", "C_FindObjects", "C_GetAttributeValue", "C_Login",
                     "C_Logout", "C_Sign"]
            for call in calls:
                self.assertGreater(result["codes"].get("%s 0x0" % call, 0), 0,
                                   "process %d: no %s succeeded" % (number, call))


def run_paced_pair(module, seconds, slot):
    """Runs two paced processes, starting their loops together; what each returned, or the
    output of one that failed."""
    processes = [subprocess.Popen([sys.executable, __file__, "--paced-worker", module,
                                   str(seconds), str(slot)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
                 for _ in range(2)]
    results = []
    try:
        for p in processes:
            if p.stdout.readline().strip() != "ready":
                return ["process %d did not get ready" % p.pid]
        for p in processes:
            p.stdin.write("go\n")
            p.stdin.flush()
        for p in processes:
            out, _ = p.communicate(timeout=seconds + 90)
            if p.returncode != 0:
                return ["process %d ended with %d: %s" % (p.pid, p.returncode, out)]
            results.append(json.loads(out.strip().splitlines()[-1]))
    except subprocess.TimeoutExpired:
        return ["a process still runs 90 s after its work should have ended"]
    finally:
        for p in processes:
            if p.poll() is None:
                p.kill()
                p.wait()
    return results


def run_late_starter(module, seconds, slot, late_by, list_first=True):
    """One paced process calling back-to-back for SECONDS and a second one that starts LATE_BY s
    after its loop did and makes its first calls (Worker.first_calls). (loop's result, late
    starter's result), or a list with the output of the one that failed."""
    loop = subprocess.Popen([sys.executable, __file__, "--recorded-paced-worker", module,
                             str(seconds), str(slot)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if loop.stdout.readline().strip() != "ready":
            return ["the looping process did not get ready"]
        loop.stdin.write("go\n")
        loop.stdin.flush()
        time.sleep(late_by)
        late = subprocess.run([sys.executable, __file__, "--first-calls", module, str(slot),
                               "list" if list_first else "open"],
                              stdout=subprocess.PIPE, text=True, timeout=seconds + 90)
        if late.returncode != 0:
            return ["the late starter ended with %d: %s" % (late.returncode, late.stdout)]
        out, _ = loop.communicate(timeout=seconds + 90)
        if loop.returncode != 0:
            return ["the looping process ended with %d: %s" % (loop.returncode, out)]
        return (json.loads(out.strip().splitlines()[-1]),
                json.loads(late.stdout.strip().splitlines()[-1]))
    except subprocess.TimeoutExpired:
        return ["a process still runs 90 s after its work should have ended"]
    finally:
        if loop.poll() is None:
            loop.kill()
            loop.wait()


def calls_inside(calls, start, end):
    """The calls that began after START and ended before END."""
    return [c for c in calls if c[0] > start and c[1] < end]


class TwoProcessesAtACardsPace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        CARD.start("tc-vork3-objects", delay_ms=PACED_DELAY_MS)

    def test_both_processes_are_served_in_turn(self):
        results = run_paced_pair(MODULE, PACED_SECONDS, SECOND_SLOT)
        self.assertEqual(len(results), 2, results)
        total = sum(r["rounds"] for r in results)
        for number, result in enumerate(results):
            print("process %d: %d rounds, longest call %.2f s (%s), %s" % (
                number, result["rounds"], result["longest_call"], result["longest_call_name"],
                json.dumps(result["codes"], sort_keys=True)))
            self.assertEqual(result["unexpected"], [], number)
            self.assertFalse([c for c in result["codes"] if c.endswith(" 0x5")],
                             "process %d ran into the lock's time-out" % number)
            self.assertGreaterEqual(3 * result["rounds"], total,
                                    "process %d made %d of %d rounds" % (
                                        number, result["rounds"], total))


class ALateStarterAtACardsPace(unittest.TestCase):
    LOOP_SECONDS = 16
    LATE_BY = 3

    @classmethod
    def setUpClass(cls):
        CARD.start("tc-vork3-objects", delay_ms=PACED_DELAY_MS)

    def test_its_first_calls_are_served_in_turn(self):
        # Its first call lists the slots with a token, or opens a session at once.
        for list_first in (True, False):
            with self.subTest(list_first=list_first):
                result = run_late_starter(MODULE, self.LOOP_SECONDS, SECOND_SLOT, self.LATE_BY,
                                          list_first)
                self.assertIsInstance(result, tuple, result)
                loop, late = result
                self.assertEqual(loop["unexpected"], [])
                if list_first:
                    self.assertIn(SECOND_SLOT, late["slots"])
                for start, end, name, rv in late["calls"]:
                    inside = calls_inside(loop["calls"], start, end)
                    # The other process's calls that reached the card: at this card's pace each
                    # lasts at least one of its answers. Calls that need no card may still run
                    # while the late starter's call does its work before it takes the reader's
                    # turn.
                    carded = [c for c in inside if c[1] - c[0] >= PACED_DELAY_MS / 1000]
                    print("late starter: %s 0x%X after %.2f s; %d calls of the other process "
                          "inside, %d of them at the card" % (name, rv, end - start, len(inside),
                                                              len(carded)))
                    self.assertEqual(rv, CKR_OK, name)
                    # Served at the other process's next release: the call running when it
                    # came may end inside it, the other process's later calls wait for it.
                    self.assertLessEqual(len(carded), 1, "%s: %s" % (name, inside))
                later = calls_inside(loop["calls"], late["calls"][-1][1], float("inf"))
                self.assertGreater(len(later), 0,
                                   "the looping process stopped before the late starter was done")


if __name__ == "__main__":
    if sys.argv[1] == "--first-calls":
        worker = Worker(sys.argv[2], PACED_ALLOWED)
        print(json.dumps(worker.first_calls(int(sys.argv[3], 0), sys.argv[4] == "list")))
        sys.exit(0)
    if sys.argv[1] == "--recorded-paced-worker":
        worker = Worker(sys.argv[2], PACED_ALLOWED)
        print(json.dumps(worker.paced_rounds(int(sys.argv[4], 0), float(sys.argv[3]), True)))
        sys.exit(0)
    if sys.argv[1] == "--worker":
        print(json.dumps(Worker(sys.argv[2]).run(float(sys.argv[3]), sys.argv[4])))
        sys.exit(0)
    if sys.argv[1] == "--paced-worker":
        worker = Worker(sys.argv[2], PACED_ALLOWED)
        print(json.dumps(worker.paced_rounds(int(sys.argv[4], 0), float(sys.argv[3]))))
        sys.exit(0)
    from p11clients import SimulatedCard
    MODULE, SCRIPT, SIMULATOR, SECOND_DIR, SAMPLES = sys.argv[1:6]
    SIGNING_CERTIFICATE = os.path.join(SAMPLES, "signing-certificate.der")
    CARD = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
    try:
        result = unittest.main(argv=sys.argv[:1] + sys.argv[6:7], verbosity=2, exit=False).result
    finally:
        CARD.stop()
    sys.exit(0 if result.wasSuccessful() else 1)
