"""One PyKCS11 application on the real stack while the fixture's card in "Virtual PCD 00 00" is
taken out and put back: a session opened after it is public and logs in afresh, and a blocking
C_WaitForSlotEvent on a thread of its own reports a card leaving and coming back in
"Virtual PCD 00 01" while another thread signs with the fixture's card.

The waiter calls the module through ctypes, which lets go of the interpreter lock during the call
(PyKCS11 holds it), so that the signing thread runs meanwhile.

usage: card_return.py MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR SECOND_STATE_DIR
"""
import ctypes
import sys
import threading
import time
import unittest

import PyKCS11
from PyKCS11 import LowLevel as ll

from p11clients import (FIRST_SLOT, NO_TOKEN_SLOT_FLAGS, SECOND_SLOT, TOKEN_SLOT_FLAGS, Client,
                        SimulatedCard)

MODULE, SCRIPT, SIMULATOR, FIXTURE_DIR, SECOND_DIR = sys.argv[1:6]
PIN = "1234"
fixture_card = SimulatedCard(SCRIPT, SIMULATOR, FIXTURE_DIR)
second_card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
lib = PyKCS11.PyKCS11Lib()
lib.load(MODULE)


def until_flags(observer, slot, flags):
    """Waits until an application of its own sees the slot with those flags, so that this
    process's module is not asked meanwhile."""
    deadline = time.monotonic() + 20
    while observer.slot_info(slot)[1] != flags:
        assert time.monotonic() < deadline, "pcsc-lite does not show the change"
        time.sleep(0.1)


def error_of(call, *args):
    try:
        call(*args)
    except PyKCS11.PyKCS11Error as e:
        return e.value
    return None


class CardTakenOutAndPutBack(unittest.TestCase):
    def setUp(self):
        self.observer = Client(MODULE)
        self.addCleanup(self.observer.close)

    def test_a_session_opened_after_the_card_came_back_is_public_and_logs_in(self):
        self.assertIn(FIRST_SLOT, lib.getSlotList(tokenPresent=True))
        old = lib.openSession(FIRST_SLOT, ll.CKF_RW_SESSION)
        old.login(PIN)
        fixture_card.remove()
        try:
            until_flags(self.observer, FIRST_SLOT, NO_TOKEN_SLOT_FLAGS)
        finally:
            fixture_card.insert()
        until_flags(self.observer, FIRST_SLOT, TOKEN_SLOT_FLAGS)

        fresh = lib.openSession(FIRST_SLOT, ll.CKF_RW_SESSION)
        self.assertEqual(fresh.getSessionInfo().state, ll.CKS_RW_PUBLIC_SESSION)
        self.assertEqual(error_of(old.getSessionInfo), ll.CKR_SESSION_HANDLE_INVALID)
        fresh.login(PIN)
        self.assertEqual(fresh.getSessionInfo().state, ll.CKS_RW_USER_FUNCTIONS)
        fresh.logout()
        fresh.closeSession()

    def test_a_blocking_waiter_sees_a_card_leave_and_return_while_another_thread_signs(self):
        second_card.start("tc-vork3-objects")
        self.addCleanup(second_card.stop)
        until_flags(self.observer, SECOND_SLOT, TOKEN_SLOT_FLAGS)
        session = lib.openSession(SECOND_SLOT)
        session.login(PIN)
        self.addCleanup(session.closeSession)
        key = session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)])[0]

        module = ctypes.CDLL(MODULE)
        module.C_WaitForSlotEvent.argtypes = [ctypes.c_ulong, ctypes.POINTER(ctypes.c_ulong),
                                              ctypes.c_void_p]
        module.C_WaitForSlotEvent.restype = ctypes.c_ulong
        # Whether the fixture's slot holds a token, read at each event the waiter gets for it
        # (other events, such as connections coming and going, may come between).
        seen = []
        failures = []

        def waiter():
            while True:
                slot = ctypes.c_ulong(0)
                rv = module.C_WaitForSlotEvent(0, ctypes.byref(slot), None)
                if rv != 0:
                    failures.append(("wait", rv))
                    return
                if slot.value == FIRST_SLOT:
                    seen.append(bool(lib.getSlotInfo(FIRST_SLOT).flags & ll.CKF_TOKEN_PRESENT))

        signatures = 0
        done = threading.Event()

        def signer():
            nonlocal signatures
            mechanism = PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS)
            while not done.is_set():
                try:
                    session.sign(key, b"signed while a waiter waits", mechanism)
                except PyKCS11.PyKCS11Error as e:
                    failures.append(("sign", e.value))
                    return
                signatures += 1

        def until(condition, what):
            deadline = time.monotonic() + 20
            while not condition():
                self.assertLess(time.monotonic(), deadline, "the waiter never saw %s" % what)
                time.sleep(0.05)

        threading.Thread(target=waiter, daemon=True).start()
        signing = threading.Thread(target=signer, daemon=True)
        signing.start()
        time.sleep(0.5)
        started = time.monotonic()
        fixture_card.remove()
        try:
            until(lambda: False in seen, "the card leave")
        finally:
            fixture_card.insert()
        until(lambda: seen and seen[-1] and False in seen, "the card come back")
        done.set()
        signing.join(timeout=30)
        elapsed = time.monotonic() - started + 0.5
        self.assertEqual(failures, [])
        # A signature takes milliseconds here; one that waited for the wait's one-second passes
        # (one PC/SC context serves one call at a time) took a fifth of a second or more.
        self.assertGreater(signatures, 0)
        self.assertLess(elapsed / signatures, 0.1, "%d signatures in %.1f s" % (signatures, elapsed))

if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
