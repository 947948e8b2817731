"""PC/SC contexts of a long-lived PyKCS11 application that initialises and finalises the module
again and again on the real stack: pcscd serves each context with a thread and refuses new
contexts, for every program on the machine, past its limit of 200.

usage: pcsc_contexts.py MODULE
"""
import sys
import time
import unittest

from p11clients import FIRST_SLOT, Client, pcscd_threads

MODULE = sys.argv[1]
CYCLES = 250


class ContextsOverPcscd(unittest.TestCase):
    def client(self):
        c = Client(MODULE)
        self.addCleanup(c.close)
        return c

    def settled_threads(self, at_most):
        """pcscd's thread count once it has ended the threads of released contexts."""
        deadline = time.monotonic() + 10
        threads = pcscd_threads()
        while threads > at_most and time.monotonic() < deadline:
            time.sleep(0.2)
            threads = pcscd_threads()
        return threads

    def test_many_cycles_leave_pcscd_serving_other_applications(self):
        before = pcscd_threads()
        cycling = self.client()  # loaded once, initialised
        self.assertEqual(cycling.cycle(CYCLES), [])
        self.assertEqual(cycling.slots(False)[0], FIRST_SLOT)
        # One context is open now, the cycling application's; a few more threads may belong to
        # other clients of the machine's pcscd.
        self.assertLessEqual(self.settled_threads(before + 1), before + 3)

        other = self.client()
        self.assertEqual(other.slots(False)[0], FIRST_SLOT)
        self.assertEqual(other.close(), 0)
        self.assertEqual(cycling.close(), 0)
        self.assertLessEqual(self.settled_threads(before), before + 2)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
