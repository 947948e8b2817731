"""Both module flavours log in and sign on "Qarn" cards on the real stack, each in an application
of its own, and the card sees every command after the device authentication in secure messaging: the
simulator's log holds no plain command from EXTERNAL AUTHENTICATE on, GET RESPONSE and ENVELOPE
aside.

usage: qarn_login.py PUBLIC_MODULE PRIVATE_MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import os
import subprocess
import sys
import unittest

from p11clients import ANSWER_SECONDS, SECOND_SLOT, SimulatedCard

PIN = "1234"
WRONG_PIN = "9999"


def log_in(module):
    """The application: a wrong PIN, the try count, the right PIN, the private keys, a
    signature, logout."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    assert SECOND_SLOT in lib.getSlotList(tokenPresent=True)
    session = lib.openSession(SECOND_SLOT, ll.CKF_RW_SESSION)
    try:
        session.login(WRONG_PIN)
        raise AssertionError("a wrong PIN was accepted")
    except PyKCS11.PyKCS11Error as e:
        assert e.value == ll.CKR_PIN_INCORRECT, e
    # The try count comes through the open channel too.
    assert lib.getTokenInfo(SECOND_SLOT).flags & ll.CKF_USER_PIN_COUNT_LOW
    session.login(PIN)
    assert session.getSessionInfo().state == ll.CKS_RW_USER_FUNCTIONS
    keys = session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)])
    assert len(keys) == 2, keys
    sign_and_check(session)
    session.logout()
    session.closeSession()


def hold_channel(module):
    """The first application: logs in and signs, then, once another application has worked on
    the card, finds its channel gone with the card's session and the login with it; C_Login
    alone brings it back."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(SECOND_SLOT, ll.CKF_RW_SESSION)
    session.login(PIN)
    sign_and_check(session)
    print("ready", flush=True)
    sys.stdin.readline()
    try:
        sign_and_check(session)
        raise AssertionError("signed on a secure channel the card had ended")
    except PyKCS11.PyKCS11Error:
        pass
    assert session.getSessionInfo().state == ll.CKS_RW_PUBLIC_SESSION
    session.login(PIN)
    sign_and_check(session)
    session.logout()
    session.closeSession()


def second_application(module):
    """The second application's first calls, while the first one's channel is open."""
    import PyKCS11
    from PyKCS11 import LowLevel as ll

    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    session = lib.openSession(SECOND_SLOT, ll.CKF_RW_SESSION)
    lib.getTokenInfo(SECOND_SLOT)
    session.login(PIN)
    sign_and_check(session)
    session.logout()
    session.closeSession()


def sign_and_check(session):
    """A signature by the signing key, verified by another implementation against the key of
    the signing certificate."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding
    from PyKCS11 import LowLevel as ll
    import PyKCS11

    def one(object_class, label):
        found = session.findObjects([(ll.CKA_CLASS, object_class), (ll.CKA_LABEL, label)])
        assert len(found) == 1, label
        return found[0]

    key = one(ll.CKO_PRIVATE_KEY, "Signing key")
    certificate = one(ll.CKO_CERTIFICATE, "Signing certificate")
    value = bytes(session.getAttributeValue(certificate, [ll.CKA_VALUE])[0])
    message = b"signed through the secure channel"
    signature = bytes(session.sign(key, message, PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS, None)))
    x509.load_der_x509_certificate(value).public_key().verify(
        signature, message, padding.PKCS1v15(), hashes.SHA1())


def commands_in(log_lines):
    """The command APDUs of the simulator's log lines ("> 00 A4 ..."), as byte lists."""
    return [[int(b, 16) if b != "**" else None for b in line[2:].split()]
            for line in log_lines if line.startswith("> ")]


class NationalEidLogin(unittest.TestCase):
    def setUp(self):
        self.card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
        self.addCleanup(self.card.stop)
        self.log = os.path.join(SECOND_DIR, "cardsim.log")

    def new_log_lines(self, start):
        with open(self.log, errors="replace") as f:
            f.seek(start)
            return f.read().splitlines()

    def test_each_flavour_logs_in_through_the_secure_channel(self):
        for module, profile in ((PUBLIC_MODULE, "qarn-pub"), (PRIVATE_MODULE, "qarn-priv")):
            with self.subTest(profile=profile):
                self.card.start(profile)
                start = os.path.getsize(self.log) if os.path.exists(self.log) else 0
                subprocess.run([sys.executable, __file__, "--log-in", module], check=True,
                               timeout=4 * ANSWER_SECONDS)
                commands = commands_in(self.new_log_lines(start))
                opened = [i for i, c in enumerate(commands) if c[:4] == [0x00, 0x82, 0x00, 0x00]]
                self.assertEqual(len(opened), 1, "one device authentication")
                for c in commands[opened[0] + 1:]:
                    carrier = c[:2] in ([0x00, 0xC0], [0x90, 0xC2])
                    self.assertTrue(carrier or (c[0] & 0x0C) == 0x0C, "plain: %s" % c)
                # No PIN travels plain, before the opening either.
                self.assertFalse([c for c in commands if c[:2] == [0x00, 0x20]])
                self.card.stop()

    def test_a_second_application_works_while_the_first_holds_its_channel(self):
        self.card.start("qarn-pub")
        first = subprocess.Popen([sys.executable, __file__, "--hold-channel", PUBLIC_MODULE],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        try:
            self.assertEqual(first.stdout.readline().strip(), "ready")
            subprocess.run([sys.executable, __file__, "--second", PUBLIC_MODULE], check=True,
                           timeout=4 * ANSWER_SECONDS)
            first.stdin.write("go\n")
            first.stdin.flush()
            self.assertEqual(first.wait(timeout=4 * ANSWER_SECONDS), 0)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()


if __name__ == "__main__":
    roles = {"--log-in": log_in, "--hold-channel": hold_channel, "--second": second_application}
    if sys.argv[1] in roles:
        roles[sys.argv[1]](sys.argv[2])
        sys.exit(0)
    PUBLIC_MODULE, PRIVATE_MODULE, SCRIPT, SIMULATOR, SECOND_DIR = sys.argv[1:6]
    unittest.main(argv=sys.argv[:1], verbosity=2)
