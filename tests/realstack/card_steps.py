"""The card steps of scripts/realstack on the real stack, as a PyKCS11 application meets them right
after each step returns: a card taken out is gone and a card put back is there, however quickly
the steps follow each other.

usage: card_steps.py MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR
"""
import sys
import unittest

from p11clients import FIRST_SLOT, NO_TOKEN_SLOT_FLAGS, TOKEN_SLOT_FLAGS, Client, SimulatedCard

MODULE, SCRIPT, SIMULATOR, FIXTURE_DIR = sys.argv[1:5]
fixture_card = SimulatedCard(SCRIPT, SIMULATOR, FIXTURE_DIR)


class CardSteps(unittest.TestCase):
    def test_a_card_taken_out_right_after_it_was_put_back_is_out(self):
        client = Client(MODULE)
        self.addCleanup(client.close)
        self.addCleanup(fixture_card.insert)
        for step, flags in ((fixture_card.remove, NO_TOKEN_SLOT_FLAGS),
                            (fixture_card.insert, TOKEN_SLOT_FLAGS),
                            (fixture_card.remove, NO_TOKEN_SLOT_FLAGS)):
            step()
            self.assertEqual(client.slot_info(FIRST_SLOT)[1], flags, step.__name__)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
