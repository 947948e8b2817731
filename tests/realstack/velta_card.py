"""A card of the VELTA family through PyKCS11 on the real stack: the "velta1_0" card (a key pair
at reference 32 with its certificate, recorded in the family's layouts) in "Virtual PCD 00 01".

usage: velta_card.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import sys

import PyKCS11
from PyKCS11 import LowLevel as ll

from p11clients import SECOND_READER, SimulatedCard

PIN = "1234"


def main(module, script, simulator, second_dir):
    card = SimulatedCard(script, simulator, second_dir)
    card.start("velta1_0")
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        slot = next(s for s in lib.getSlotList(tokenPresent=True)
                    if lib.getSlotInfo(s).slotDescription.strip() == SECOND_READER)
        assert lib.getTokenInfo(slot).label.strip() == "Simulated VELTA1_0"

        session = lib.openSession(slot, ll.CKF_RW_SESSION)
        session.login(PIN)
        assert session.getSessionInfo().state == ll.CKS_RW_USER_FUNCTIONS
        session.logout()
        session.closeSession()
        print("VELTA card on the real stack: ok")
    finally:
        card.stop()


if __name__ == "__main__":
    main(*sys.argv[1:5])
