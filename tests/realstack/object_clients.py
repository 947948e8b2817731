"""Objects of a card in use as real PKCS#11 clients see them on the real stack: GnuTLS p11tool,
NSS modutil/certutil and PyKCS11, with the "tc-vork3-objects" card in "Virtual PCD 00 01".

usage: object_clients.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR SAMPLES_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.x509.oid import NameOID

from p11clients import (ANSWER_SECONDS, SECOND_READER, SECOND_SLOT, Client, SimulatedCard,
                        nss_database)

MODULE, SCRIPT, SIMULATOR, SECOND_DIR, SAMPLES = sys.argv[1:6]
TOKEN = "Simulated card with objects"
TOKEN_URL = "pkcs11:token=" + TOKEN.replace(" ", "%20")
PIN = "1234"
card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


def setUpModule():
    card.start("tc-vork3-objects")


def tearDownModule():
    card.stop()


def run(*command, env_extra=None):
    env = dict(os.environ, **(env_extra or {}))
    done = subprocess.run(command, capture_output=True, text=True, timeout=ANSWER_SECONDS,
                          env=env)
    return done.returncode, done.stdout + done.stderr


def labels_of(listing, kind):
    """The labels p11tool lists for objects whose type line starts with `kind`."""
    labels, current_type = [], None
    for line in listing.splitlines():
        line = line.strip()
        if line.startswith("Type:"):
            current_type = line[len("Type:"):].strip()
        elif line.startswith("Label:") and current_type and current_type.startswith(kind):
            labels.append(line[len("Label:"):].strip())
    return sorted(labels)


class GnuTlsP11tool(unittest.TestCase):
    def test_public_listing_shows_certificates_and_public_data_only(self):
        rc, out = run("p11tool", "--provider", MODULE, "--list-all", TOKEN_URL)
        self.assertEqual(rc, 0, out)
        self.assertEqual(labels_of(out, "X.509 Certificate"),
                         ["Authentication certificate", "Signing certificate"])
        self.assertEqual(labels_of(out, "Public key"), ["Authentication key", "Signing key"])
        self.assertEqual(labels_of(out, "Data"), ["Public data"])
        self.assertEqual(labels_of(out, "Private key"), [])

    def test_listing_with_the_pin_adds_the_private_keys_and_data(self):
        rc, out = run("p11tool", "--provider", MODULE, "--login", "--list-all", TOKEN_URL,
                      env_extra={"GNUTLS_PIN": PIN})
        self.assertEqual(rc, 0, out)
        self.assertEqual(labels_of(out, "Private key"), ["Authentication key", "Signing key"])
        self.assertEqual(labels_of(out, "Data"), ["Private data", "Public data"])
        self.assertEqual(labels_of(out, "X.509 Certificate"),
                         ["Authentication certificate", "Signing certificate"])


class NssCertutil(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.db, self.pin_file = nss_database(self, self.dir.name, MODULE, PIN)

    def test_certificates_and_keys_of_the_card_are_listed(self):
        rc, out = run("certutil", "-L", "-d", self.db, "-h", "all", "-f", self.pin_file)
        self.assertEqual(rc, 0, out)
        for label in ("Signing certificate", "Authentication certificate"):
            self.assertIn("%s:%s" % (TOKEN, label), out)
        rc, out = run("certutil", "-K", "-d", self.db, "-h", TOKEN, "-f", self.pin_file)
        self.assertEqual(rc, 0, out)
        self.assertIn(SECOND_READER, out)
        self.assertIn("Signing key", out)
        self.assertIn("Authentication key", out)


class PyKcs11Certificates(unittest.TestCase):
    def test_certificates_read_are_the_ones_the_card_holds_with_their_keys(self):
        client = Client(MODULE)
        self.addCleanup(client.close)
        found = dict(client.certificates(SECOND_SLOT))
        moduli = dict(client.public_keys(SECOND_SLOT))
        self.assertEqual(sorted(found), ["Authentication certificate", "Signing certificate"])
        for label, sample in (("Signing certificate", "signing"),
                              ("Authentication certificate", "authentication")):
            with open(os.path.join(SAMPLES, sample + "-certificate.der"), "rb") as f:
                held = f.read()
            value = bytes.fromhex(found[label])
            self.assertEqual(value, held, label)
            parsed = x509.load_der_x509_certificate(value)
            common_name = parsed.subject.get_attributes_for_oid(NameOID.COMMON_NAME)[0].value
            self.assertEqual(common_name, "Simulated %s certificate" % sample)
            # The public key object of the same name holds the certificate's key.
            key_label = label.replace("certificate", "key")
            self.assertEqual(int(moduli[key_label], 16), parsed.public_key().public_numbers().n)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
