"""The wizard program as it is linked for users, on the real stack: for a card of each
national-eID type holding orphan keys, vorkzew-wizard (walked through by the autopilot it is
started with) logs in through the card's secure channel, ends on the result page, and the card
has lost its orphans and kept the keys of its certificates, as PyKCS11 through the module then
finds. On a card whose certificate directory hides its records behind a zero, the wizard
destroys nothing and says why, and every pair still signs. The wizard runs to its result page
while another application holds a logged-in session on the card.

usage: wizard_program.py PROGRAM AUTOPILOT MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR
                         SECOND_STATE_DIR SHOTS_DIR
"""
import json
import os
import subprocess
import sys
import unittest

from p11clients import ANSWER_SECONDS, SimulatedCard, in_fresh_process

PIN = "1234"
# The certified pairs (IDs 01 and 02) and the orphan pairs (03 and 04) of the cards' objects.
CERTIFIED = {("certificate", "01"), ("certificate", "02"), ("private key", "01"),
             ("private key", "02"), ("public key", "01"), ("public key", "02")}
ORPHANS = {"03", "04"}


def token_objects(module):
    """(class, ID) of every token object of the only token, with the user logged in."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll

    classes = {ll.CKO_CERTIFICATE: "certificate", ll.CKO_PUBLIC_KEY: "public key",
               ll.CKO_PRIVATE_KEY: "private key", ll.CKO_DATA: "data"}
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slots = lib.getSlotList(tokenPresent=True)
    assert len(slots) == 1, slots
    session = lib.openSession(slots[0], ll.CKF_SERIAL_SESSION)
    session.login(PIN)
    found = set()
    for handle in session.findObjects([(ll.CKA_TOKEN, True)]):
        cls, key_id = session.getAttributeValue(handle, [ll.CKA_CLASS, ll.CKA_ID])
        found.add((classes.get(cls, hex(cls)), bytes(key_id or b"").hex().upper()))
    session.logout()
    session.closeSession()
    return sorted(found)


def signing_pairs(module):
    """The IDs of the private keys whose signature their public key of the same ID verifies."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, rsa

    message = b"signed after the wizard ran"
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], ll.CKF_SERIAL_SESSION)
    session.login(PIN)
    verified = []
    for private in session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)]):
        key_id = session.getAttributeValue(private, [ll.CKA_ID])[0]
        publics = session.findObjects([(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_ID, key_id)])
        if not publics:
            continue
        modulus, exponent = session.getAttributeValue(
            publics[0], [ll.CKA_MODULUS, ll.CKA_PUBLIC_EXPONENT])
        signature = bytes(session.sign(private, message,
                                       PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS)))
        public = rsa.RSAPublicNumbers(int.from_bytes(bytes(exponent), "big"),
                                      int.from_bytes(bytes(modulus), "big")).public_key()
        try:
            public.verify(signature, message, padding.PKCS1v15(), hashes.SHA1())
            verified.append(bytes(key_id).hex().upper())
        except InvalidSignature:
            pass
    session.logout()
    session.closeSession()
    return sorted(verified)

def hold_session(module):
    """Another application: logged in, so its secure channel is open on the card, until told to
    go on."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(lib.getSlotList(tokenPresent=True)[0], ll.CKF_SERIAL_SESSION)
    session.login(PIN)
    print("ready", flush=True)
    sys.stdin.readline()
    session.closeSession()


class WizardProgram(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The card under test is the only token, so the wizard works on it. (The fixture's card
        # leaves and comes back once: the simulator is told by signals, which do not queue.)
        cls.fixture_card = SimulatedCard(SCRIPT, SIMULATOR, FIXTURE_DIR)
        cls.fixture_card.remove()

    @classmethod
    def tearDownClass(cls):
        cls.fixture_card.insert()

    def run_wizard(self, shot):
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen", LC_ALL="en_US.UTF-8",
                   VORKZEW_AUTOPILOT_PIN=PIN, VORKZEW_AUTOPILOT_SHOT=shot)
        env["LD_PRELOAD"] = ":".join(p for p in (os.environ.get("LD_PRELOAD"), AUTOPILOT) if p)
        done = subprocess.run([PROGRAM], capture_output=True, text=True, env=env,
                              timeout=8 * ANSWER_SECONDS)
        return done.returncode, done.stdout + done.stderr

    def test_the_wizard_frees_each_national_eid_card_of_its_orphans(self):
        os.makedirs(SHOTS, exist_ok=True)
        card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
        for card_type in ("qarn", "tc-vork4", "tc-vork430r"):
            with self.subTest(card_type=card_type):
                card.start(card_type + "-orphans")
                try:
                    code, output = self.run_wizard(
                        os.path.join(SHOTS, "wizard-program-%s.png" % card_type))
                    self.assertEqual(code, 0, output)
                    # The result page, with the destroyed IDs in its log.
                    self.assertIn("Updating operation completed.", output)
                    for key_id in sorted(ORPHANS):
                        self.assertIn("\nDESTROYED Keys:\n %s \n" % key_id, output)
                    self.assertNotIn("message box", output)
                    # Listed by a fresh application, as the card now is.
                    left = {tuple(o) for o in in_fresh_process(__file__, "--objects", MODULE)}
                    self.assertTrue(CERTIFIED <= left, left)
                    self.assertFalse({key_id for _, key_id in left} & ORPHANS, left)
                finally:
                    card.stop()

    def test_the_wizard_destroys_nothing_while_the_certificates_are_hidden(self):
        os.makedirs(SHOTS, exist_ok=True)
        card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
        card.start("orphans-certificates-hidden")
        try:
            code, output = self.run_wizard(
                os.path.join(SHOTS, "wizard-program-certificates-hidden.png"))
            self.assertEqual(code, 0, output)
            self.assertIn("Updating operation completed.", output)
            self.assertIn("Nothing deleted: certificate list unreadable.", output)
            self.assertNotIn("DESTROYED", output)
            self.assertNotIn("message box", output)
            # Every pair is still on the token, and its key on the card.
            left = {tuple(o) for o in in_fresh_process(__file__, "--objects", MODULE)}
            for key_id in ("01", "02", "03", "04"):
                self.assertIn(("private key", key_id), left)
                self.assertIn(("public key", key_id), left)
            self.assertEqual(in_fresh_process(__file__, "--signatures", MODULE),
                             ["01", "02", "03", "04"])
        finally:
            card.stop()

    def test_the_wizard_works_while_another_application_holds_its_secure_channel(self):
        os.makedirs(SHOTS, exist_ok=True)
        card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
        card.start("tc-vork4-orphans")
        self.addCleanup(card.stop)
        holder = subprocess.Popen([sys.executable, __file__, "--hold", MODULE],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(holder.stdout.readline().strip(), "ready")
            code, output = self.run_wizard(os.path.join(SHOTS, "wizard-program-shared.png"))
            self.assertEqual(code, 0, output)
            self.assertIn("Updating operation completed.", output)
            holder.stdin.write("go\n")
            holder.stdin.flush()
            self.assertEqual(holder.wait(timeout=4 * ANSWER_SECONDS), 0)
        finally:
            if holder.poll() is None:
                holder.kill()
                holder.wait()


if __name__ == "__main__":
    if sys.argv[1] == "--hold":
        hold_session(sys.argv[2])
        sys.exit(0)
    if sys.argv[1] == "--objects":
        print(json.dumps(token_objects(sys.argv[2])))
        sys.exit(0)
    if sys.argv[1] == "--signatures":
        print(json.dumps(signing_pairs(sys.argv[2])))
        sys.exit(0)
    (PROGRAM, AUTOPILOT, MODULE, SCRIPT, SIMULATOR, FIXTURE_DIR, SECOND_DIR,
     SHOTS) = sys.argv[1:9]
    unittest.main(argv=sys.argv[:1], verbosity=2)
