"""Tokens and keys of the real stack as desktop clients list them, compared with what the simulated
cards hold: GnuTLS p11tool's token list, NSS certutil's key list across every token with the PIN,
and the RSA public keys OpenSSH's ssh-keygen -D finds. The cards are the fixture's "TC-VORK3"
in "Virtual PCD 00 00" and "tc-vork3-objects" in "Virtual PCD 00 01".

usage: desktop_clients.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR SAMPLES_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from p11clients import ANSWER_SECONDS, FIRST_READER, SECOND_READER, SimulatedCard, nss_database

MODULE, SCRIPT, SIMULATOR, SECOND_DIR, SAMPLES = sys.argv[1:6]
PIN = "1234"
# The token labels and serial numbers the two cards' token-information records carry.
TOKENS = {"Simulated TC-VORK3": "565A0001", "Simulated card with objects": "565A0001"}
OBJECTS_TOKEN = "Simulated card with objects"
# Key label, its ID and the sample certificate that holds its public key.
KEYS = [("Signing key", "01", "signing-certificate.der"),
        ("Authentication key", "02", "authentication-certificate.der")]
card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


def setUpModule():
    card.start("tc-vork3-objects")


def tearDownModule():
    card.stop()


def run(*command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=ANSWER_SECONDS)
    return done.returncode, done.stdout, done.stderr


def sample_public_key(certificate_file):
    with open(os.path.join(SAMPLES, certificate_file), "rb") as f:
        return x509.load_der_x509_certificate(f.read()).public_key()


class P11toolTokenList(unittest.TestCase):
    def test_every_card_is_listed_with_its_label_serial_and_maker(self):
        rc, out, err = run("p11tool", "--provider", MODULE, "--list-tokens")
        self.assertEqual(rc, 0, out + err)
        listed = {}
        for block in out.split("\n\n"):
            fields = dict(re.findall(r"^[ \t]*(\w[\w ]*?):[ \t]*(.*)$", block, re.M))
            if "Label" in fields:
                listed[fields["Label"]] = fields
        self.assertEqual(sorted(listed), sorted(TOKENS))
        for label, serial in TOKENS.items():
            self.assertEqual(listed[label]["Serial"], serial, label)
            self.assertEqual(listed[label]["Manufacturer"], "VORK-ZEW", label)
            self.assertIn("Requires login", listed[label]["Flags"], label)
            self.assertIn("token=" + label.replace(" ", "%20"), listed[label]["URL"], label)


class NssKeysOfEveryToken(unittest.TestCase):
    def test_keys_listed_with_the_pin_are_the_cards_with_their_ids(self):
        with tempfile.TemporaryDirectory() as tmp:
            db, pin_file = nss_database(self, tmp, MODULE, PIN)
            rc, out, err = run("certutil", "-K", "-d", db, "-h", "all", "-f", pin_file)
        self.assertEqual(rc, 0, out + err)
        keys = sorted(re.findall(r"^<\s*\d+> rsa\s+([0-9a-f]+)\s+(.+?)\s*$", out, re.M))
        self.assertEqual(keys, sorted((key_id, label) for label, key_id, _ in KEYS))
        # certutil names every token it checks, the objects card's in its reader.
        self.assertIn('token "%s" in slot "%s"' % (OBJECTS_TOKEN, SECOND_READER), out + err)
        self.assertIn('slot "%s"' % FIRST_READER, out + err)


class OpenSshPublicKeys(unittest.TestCase):
    def test_ssh_keygen_lists_the_rsa_keys_the_card_holds(self):
        rc, out, err = run("ssh-keygen", "-D", MODULE)
        self.assertEqual(rc, 0, out + err)
        listed = sorted(line.split(None, 2) for line in out.splitlines() if line.strip())
        held = sorted(sample_public_key(certificate).public_bytes(
            Encoding.OpenSSH, PublicFormat.OpenSSH).decode().split() + [label]
            for label, _, certificate in KEYS)
        self.assertEqual(listed, held)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
