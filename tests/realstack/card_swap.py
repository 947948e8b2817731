"""A PyKCS11 application that polls slots and token information without waiting for slot events,
on the real stack, while the card in "Virtual PCD 00 01" is taken out and another put in.

usage: card_swap.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import sys
import time
import unittest

from p11clients import NO_TOKEN_SLOT_FLAGS, SECOND_SLOT, Client, SimulatedCard

MODULE, SCRIPT, SIMULATOR, SECOND_DIR = sys.argv[1:5]
CKR_TOKEN_NOT_PRESENT = 0xE0
# The simulator's named profiles carry this serial number and "Simulated " + the card type.
SERIAL = "565A0001"
card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


class SwappedCards(unittest.TestCase):
    def setUp(self):
        self.addCleanup(card.stop)
        self.client = Client(MODULE)
        self.addCleanup(self.client.close)

    def wait_for_empty_slot(self):
        deadline = time.monotonic() + 10
        while self.client.slot_info(SECOND_SLOT)[1] != NO_TOKEN_SLOT_FLAGS:
            self.assertLess(time.monotonic(), deadline, "the reader still shows the card")
            time.sleep(0.1)

    def test_token_information_follows_the_card_in_the_reader(self):
        card.start("tc-vork4")
        self.assertEqual(self.client.token_info(SECOND_SLOT), ("Simulated TC-VORK4", SERIAL))

        card.stop()
        self.wait_for_empty_slot()
        self.assertEqual(self.client.token_error(SECOND_SLOT), CKR_TOKEN_NOT_PRESENT)

        card.start("tc-vork430r")
        self.assertIn(SECOND_SLOT, self.client.slots(True))
        self.assertEqual(self.client.token_info(SECOND_SLOT), ("Simulated TC-VORK430r", SERIAL))

        # Swapped while the application looks away: only pcsc-lite's count of insertions tells.
        card.stop()
        card.start("tc-vork4")
        self.assertEqual(self.client.token_info(SECOND_SLOT), ("Simulated TC-VORK4", SERIAL))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
