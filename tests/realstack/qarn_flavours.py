"""The public and the private module flavour, each in an application of its own, sharing "Qarn"
cards in "Virtual PCD 00 01" on the real stack; the fixture's "TC-VORK3" card stays in
"Virtual PCD 00 00". Both applications inherit one lock directory (VORKZEW_LOCK_DIR), where each
flavour marks the reader whose card it has taken.

usage: qarn_flavours.py PUBLIC_MODULE PRIVATE_MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import sys
import unittest

from p11clients import FIRST_SLOT, NO_TOKEN_SLOT_FLAGS, SECOND_SLOT, Client, SimulatedCard

PUBLIC_MODULE, PRIVATE_MODULE, SCRIPT, SIMULATOR, SECOND_DIR = sys.argv[1:6]
# "qarn-pub" holds public object files 7004 and 7005, "qarn-priv" only 7004.
qarn_card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


class QarnCardsBetweenFlavours(unittest.TestCase):
    def setUp(self):
        self.addCleanup(qarn_card.stop)

    def client(self, module):
        c = Client(module)
        self.addCleanup(c.close)
        return c

    def test_each_flavour_takes_its_kind_of_card_and_lets_go_when_it_leaves(self):
        qarn_card.start("qarn-pub")
        public = self.client(PUBLIC_MODULE)
        private = self.client(PRIVATE_MODULE)
        # The public flavour takes every known card; the private one only "Qarn" cards.
        self.assertEqual(public.slots(True), [FIRST_SLOT, SECOND_SLOT])
        self.assertEqual(private.slots(True), [])
        self.assertEqual(private.slot_info(SECOND_SLOT)[1], NO_TOKEN_SLOT_FLAGS)

        qarn_card.stop()
        self.assertEqual(public.wait_for_slot_event(), SECOND_SLOT)

        qarn_card.start("qarn-priv")
        self.assertEqual(private.slots(True), [SECOND_SLOT])
        self.assertEqual(public.slots(True), [FIRST_SLOT])

    def test_card_of_a_reader_the_other_flavour_holds_is_not_taken_until_it_lets_go(self):
        qarn_card.start("qarn-priv")
        private = self.client(PRIVATE_MODULE)
        self.assertEqual(private.slots(True), [SECOND_SLOT])
        # A card for the public flavour replaces it while the private application looks away.
        qarn_card.stop()
        qarn_card.start("qarn-pub")
        public = self.client(PUBLIC_MODULE)
        self.assertEqual(public.slots(True), [FIRST_SLOT])
        # An application that ends lets go of its readers.
        self.assertEqual(private.close(), 0)
        self.assertEqual(public.slots(True), [FIRST_SLOT, SECOND_SLOT])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
