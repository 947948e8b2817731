"""Slots and slot events of the module through PyKCS11 on the real stack: the fixture's "TC-VORK3"
card in "Virtual PCD 00 00", a card of no known type in "Virtual PCD 00 01".

usage: slot_events.py MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR SECOND_STATE_DIR
"""
import sys
import unittest

from p11clients import (FIRST_READER, FIRST_SLOT, NO_TOKEN_SLOT_FLAGS, SECOND_READER,
                        SECOND_SLOT, TOKEN_SLOT_FLAGS, Client, SimulatedCard)

MODULE, SCRIPT, SIMULATOR, FIXTURE_DIR, SECOND_DIR = sys.argv[1:6]
fixture_card = SimulatedCard(SCRIPT, SIMULATOR, FIXTURE_DIR)
unknown_card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


def setUpModule():
    unknown_card.start("unknown")


def tearDownModule():
    unknown_card.stop()


class SlotsOverPcscd(unittest.TestCase):
    def setUp(self):
        self.client = Client(MODULE)
        self.addCleanup(self.client.close)

    def test_both_readers_are_slots_and_only_the_known_card_is_a_token(self):
        self.assertEqual(self.client.slots(False), [FIRST_SLOT, SECOND_SLOT])
        self.assertEqual(self.client.slots(True), [FIRST_SLOT])
        self.assertEqual(self.client.slot_info(FIRST_SLOT),
                         (FIRST_READER.ljust(64), TOKEN_SLOT_FLAGS))
        self.assertEqual(self.client.slot_info(SECOND_SLOT),
                         (SECOND_READER.ljust(64), NO_TOKEN_SLOT_FLAGS))

    def test_removal_and_insertion_are_each_reported_for_the_cards_reader(self):
        self.assertEqual(self.client.slots(True), [FIRST_SLOT])
        fixture_card.remove()
        try:
            self.assertEqual(self.client.wait_for_slot_event(), FIRST_SLOT)
            self.assertEqual(self.client.slot_info(FIRST_SLOT)[1], NO_TOKEN_SLOT_FLAGS)
            self.assertEqual(self.client.slots(True), [])
        finally:
            fixture_card.insert()
        self.assertEqual(self.client.wait_for_slot_event(), FIRST_SLOT)
        self.assertEqual(self.client.slot_info(FIRST_SLOT)[1], TOKEN_SLOT_FLAGS)
        self.assertEqual(self.client.slots(True), [FIRST_SLOT])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
