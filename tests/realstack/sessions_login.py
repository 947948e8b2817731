"""PyKCS11 opens sessions on the real stack's card, logs in with its PIN, reads the session
information and logs out; a wrong PIN shows in the token's PIN flags."""
import sys

import PyKCS11
from PyKCS11 import LowLevel as ll

from p11clients import FIRST_READER

PIN = "1234"
WRONG_PIN = "9999"


def expect_error(rv, call, *args):
    try:
        call(*args)
    except PyKCS11.PyKCS11Error as e:
        assert e.value == rv, "expected 0x%X, got %s" % (rv, e)
        return
    raise AssertionError("expected 0x%X, the call succeeded" % rv)


def main(module):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = next(s for s in lib.getSlotList(tokenPresent=True)
                if lib.getSlotInfo(s).slotDescription.strip() == FIRST_READER)

    rw = lib.openSession(slot, ll.CKF_RW_SESSION)
    ro = lib.openSession(slot)
    for session in (rw, ro):
        info = session.getSessionInfo()
        assert info.slotID == slot, info
        assert info.state == ll.CKS_RW_PUBLIC_SESSION, info
        assert info.flags == ll.CKF_SERIAL_SESSION, info

    expect_error(ll.CKR_PIN_INCORRECT, rw.login, WRONG_PIN)
    flags = lib.getTokenInfo(slot).flags
    assert flags & ll.CKF_USER_PIN_COUNT_LOW, hex(flags)
    assert not flags & ll.CKF_USER_PIN_LOCKED, hex(flags)
    assert ro.getSessionInfo().state == ll.CKS_RW_PUBLIC_SESSION

    # The right PIN refills the card's try counter.
    ro.login(PIN)
    assert rw.getSessionInfo().state == ll.CKS_RW_USER_FUNCTIONS
    expect_error(ll.CKR_USER_ALREADY_LOGGED_IN, rw.login, PIN)
    flags = lib.getTokenInfo(slot).flags
    assert not flags & (ll.CKF_USER_PIN_COUNT_LOW | ll.CKF_USER_PIN_FINAL_TRY), hex(flags)

    rw.logout()
    assert ro.getSessionInfo().state == ll.CKS_RW_PUBLIC_SESSION
    expect_error(ll.CKR_USER_NOT_LOGGED_IN, ro.logout)
    rw.closeSession()
    ro.closeSession()
    # The last session took the token's context with it: the next one starts read-only public.
    again = lib.openSession(slot)
    assert again.getSessionInfo().state == ll.CKS_RO_PUBLIC_SESSION
    again.closeSession()
    print("sessions and login on the real stack: ok")


if __name__ == "__main__":
    main(sys.argv[1])
