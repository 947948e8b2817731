"""One application on the real stack calling the module through ctypes from three threads: one
hashes a few hundred MiB in a single C_SignUpdate, one waits in C_WaitForSlotEvent, and the
card with the sample objects in "Virtual PCD 00 01" is pulled while the signing call runs; then a
call on the same session. The process lives, and that call returns only after the signing one has.

ctypes lets go of the interpreter lock during each call, so the threads call at once.

usage: card_pulled_during_call.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import ctypes
import sys
import threading
import time
import unittest

from p11clients import SECOND_SLOT, TOKEN_SLOT_FLAGS, SimulatedCard

MODULE, SCRIPT, SIMULATOR, SECOND_DIR = sys.argv[1:5]
PIN = b"1234"
card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)

CKF_SERIAL_SESSION, CKF_RW_SESSION = 0x4, 0x2
CKU_USER = 1
CKA_CLASS, CKO_PRIVATE_KEY = 0x0, 0x3
CKM_SHA1_RSA_PKCS = 0x6
CKR_SESSION_HANDLE_INVALID = 0xB3
# The long call hashes about this long: long enough for the card to be pulled while it runs,
# well within the card lock's 10 s time-out of the call that waits for it.
HASHING_SECONDS = 2.0
SAMPLE = 32 << 20

ulong = ctypes.c_ulong


class Attribute(ctypes.Structure):
    _fields_ = [("type", ulong), ("value", ctypes.c_void_p), ("length", ulong)]


class Mechanism(ctypes.Structure):
    _fields_ = [("mechanism", ulong), ("parameter", ctypes.c_void_p), ("length", ulong)]


class SessionInfo(ctypes.Structure):
    _fields_ = [("slot", ulong), ("state", ulong), ("flags", ulong), ("device_error", ulong)]


class SlotInfo(ctypes.Structure):
    _fields_ = [("description", ctypes.c_char * 64), ("manufacturer", ctypes.c_char * 32),
                ("flags", ulong), ("hardware", ctypes.c_ubyte * 2),
                ("firmware", ctypes.c_ubyte * 2)]


class CardPulledDuringACall(unittest.TestCase):
    def setUp(self):
        self.module = ctypes.CDLL(MODULE)
        card.start("tc-vork3-objects")
        self.addCleanup(card.stop)
        for name in ("C_Initialize", "C_Finalize", "C_GetSlotInfo", "C_OpenSession", "C_Login",
                     "C_FindObjectsInit", "C_FindObjects", "C_FindObjectsFinal", "C_SignInit",
                     "C_SignUpdate", "C_SignFinal", "C_GetSessionInfo", "C_WaitForSlotEvent"):
            getattr(self.module, name).restype = ulong
        self.assertEqual(self.module.C_Initialize(None), 0)
        self.addCleanup(self.module.C_Finalize, None)
        deadline = time.monotonic() + 20
        info = SlotInfo()
        while (self.module.C_GetSlotInfo(ulong(SECOND_SLOT), ctypes.byref(info)) != 0
               or info.flags != TOKEN_SLOT_FLAGS):
            self.assertLess(time.monotonic(), deadline, "pcsc-lite does not show the card")
            time.sleep(0.1)

    def call(self, name, *args):
        return getattr(self.module, name)(*args)

    def test_the_process_lives_and_the_next_call_waits_for_the_running_one(self):
        session = ulong(0)
        self.assertEqual(self.call("C_OpenSession", ulong(SECOND_SLOT),
                                   ulong(CKF_SERIAL_SESSION | CKF_RW_SESSION), None, None,
                                   ctypes.byref(session)), 0)
        self.assertEqual(self.call("C_Login", session, ulong(CKU_USER), PIN, ulong(len(PIN))), 0)
        key_class = ulong(CKO_PRIVATE_KEY)
        template = Attribute(CKA_CLASS, ctypes.cast(ctypes.byref(key_class), ctypes.c_void_p),
                             ctypes.sizeof(key_class))
        self.assertEqual(self.call("C_FindObjectsInit", session, ctypes.byref(template),
                                   ulong(1)), 0)
        key, found = ulong(0), ulong(0)
        self.assertEqual(self.call("C_FindObjects", session, ctypes.byref(key), ulong(1),
                                   ctypes.byref(found)), 0)
        self.assertEqual(self.call("C_FindObjectsFinal", session), 0)
        self.assertEqual(found.value, 1)
        mechanism = Mechanism(CKM_SHA1_RSA_PKCS, None, 0)
        # How fast this module, in this build and on this machine, hashes what it signs.
        sample = ctypes.create_string_buffer(SAMPLE)
        self.assertEqual(self.call("C_SignInit", session, ctypes.byref(mechanism), key), 0)
        started = time.monotonic()
        self.assertEqual(self.call("C_SignUpdate", session, sample, ulong(SAMPLE)), 0)
        taken = max(time.monotonic() - started, 0.001)
        signature, length = ctypes.create_string_buffer(512), ulong(512)
        self.assertEqual(self.call("C_SignFinal", session, signature, ctypes.byref(length)), 0)
        hashed = min(int(SAMPLE * HASHING_SECONDS / taken), 512 << 20)
        self.assertEqual(self.call("C_SignInit", session, ctypes.byref(mechanism), key), 0)

        reported = {}
        seen = threading.Event()

        def waiter():
            slot = ulong(0)
            reported["rv"] = self.call("C_WaitForSlotEvent", ulong(0), ctypes.byref(slot), None)
            reported["slot"] = slot.value
            seen.set()

        data = ctypes.create_string_buffer(hashed)
        signed = {}

        def signer():
            signed["started"] = time.monotonic()
            signed["rv"] = self.call("C_SignUpdate", session, data, ulong(hashed))
            signed["ended"] = time.monotonic()

        threading.Thread(target=waiter, daemon=True).start()
        time.sleep(0.5)
        signing = threading.Thread(target=signer)
        signing.start()
        time.sleep(0.2)
        card.remove()
        try:
            self.assertTrue(seen.wait(20), "the waiter never saw the card leave")
            self.assertEqual(reported, {"rv": 0, "slot": SECOND_SLOT})
            second_started = time.monotonic()
            info = SessionInfo()
            second_rv = self.call("C_GetSessionInfo", session, ctypes.byref(info))
            second_ended = time.monotonic()
            signing.join(60)
        finally:
            card.insert()
        self.assertEqual(signed["rv"], 0)
        self.assertLess(second_started, signed["ended"],
                        "the signing call ended before the card was seen gone")
        # The signing thread notes its end only once it has the interpreter again, which the
        # second call, let go at the same moment, may have first: a quarter second of slack (a
        # second call beside the signing one would end about as soon as it started).
        self.assertGreaterEqual(second_ended, signed["ended"] - 0.25)
        self.assertEqual(second_rv, CKR_SESSION_HANDLE_INVALID)
        print("signing call %.2f s; the second call waited %.2f s for it"
              % (signed["ended"] - signed["started"], second_ended - second_started))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
