"""Signatures, decryption and random numbers of a card in use, on the real stack, checked with
implementations of their own: PyKCS11 signs and decrypts, `openssl` and Python's
`cryptography` verify against the certificate read from the card and make the cryptogram, and
GnuTLS `p11tool --test-sign` runs its own signing round. The card is "tc-vork3-objects" in
"Virtual PCD 00 01".

usage: crypto_clients.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import os
import subprocess
import sys
import tempfile
import unittest

import PyKCS11
from PyKCS11 import LowLevel as ll
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from p11clients import ANSWER_SECONDS, SECOND_READER, SimulatedCard

MODULE, SCRIPT, SIMULATOR, SECOND_DIR = sys.argv[1:5]
TOKEN = "Simulated card with objects"
PIN = "1234"
# The DER prefix of a SHA-1 DigestInfo.
SHA1_DIGEST_INFO = bytes.fromhex("3021300906052b0e03021a05000414")
card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)


def setUpModule():
    card.start("tc-vork3-objects")


def tearDownModule():
    card.stop()


def run(*command, env_extra=None, stdin=None):
    env = dict(os.environ, **(env_extra or {}))
    done = subprocess.run(command, capture_output=True, timeout=ANSWER_SECONDS, env=env,
                          input=stdin)
    return done.returncode, (done.stdout + done.stderr).decode(errors="replace")


class CardKeys(unittest.TestCase):
    """A logged-in PyKCS11 session with the signing key pair and its certificate."""

    def setUp(self):
        self.lib = PyKCS11.PyKCS11Lib()
        self.lib.load(MODULE)
        slot = next(s for s in self.lib.getSlotList(tokenPresent=True)
                    if self.lib.getSlotInfo(s).slotDescription.strip() == SECOND_READER)
        self.session = self.lib.openSession(slot, ll.CKF_SERIAL_SESSION | ll.CKF_RW_SESSION)
        self.addCleanup(self.session.closeSession)
        self.session.login(PIN)
        self.private_key = self.one(ll.CKO_PRIVATE_KEY, "Signing key")
        self.public_key = self.one(ll.CKO_PUBLIC_KEY, "Signing key")
        certificate = self.one(ll.CKO_CERTIFICATE, "Signing certificate")
        value = self.session.getAttributeValue(certificate, [ll.CKA_VALUE])[0]
        self.certificate = x509.load_der_x509_certificate(bytes(value))
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.public_pem = self.path("public.pem")
        with open(self.public_pem, "wb") as f:
            f.write(self.certificate.public_key().public_bytes(
                Encoding.PEM, PublicFormat.SubjectPublicKeyInfo))

    def one(self, object_class, label):
        found = self.session.findObjects([(ll.CKA_CLASS, object_class), (ll.CKA_LABEL, label)])
        self.assertEqual(len(found), 1, label)
        return found[0]

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)


class Signatures(CardKeys):
    def test_sha1_signature_verifies_with_openssl_and_cryptography(self):
        data = b"signed on the card, verified elsewhere"
        signature = bytes(self.session.sign(self.private_key, data,
                                            PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS)))
        self.assertEqual(len(signature), 128)
        self.certificate.public_key().verify(signature, data, padding.PKCS1v15(), hashes.SHA1())
        rc, out = run("openssl", "dgst", "-sha1", "-verify", self.public_pem, "-signature",
                      self.write("sig", signature), self.write("data", data))
        self.assertEqual(rc, 0, out)
        self.assertIn("Verified OK", out)
        # The card verifies its own signature and refuses a changed one.
        mechanism = PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS)
        self.assertTrue(self.session.verify(self.public_key, data, signature, mechanism))
        changed = bytes([signature[0] ^ 1]) + signature[1:]
        self.assertFalse(self.session.verify(self.public_key, data, changed, mechanism))

    def test_raw_pkcs1_signature_of_a_digest_info_verifies(self):
        digest = hashes.Hash(hashes.SHA1())
        digest.update(b"hashed by the caller")
        info = SHA1_DIGEST_INFO + digest.finalize()
        signature = bytes(self.session.sign(self.private_key, info,
                                            PyKCS11.Mechanism(ll.CKM_RSA_PKCS)))
        recovered = self.certificate.public_key().recover_data_from_signature(
            signature, padding.PKCS1v15(), None)
        self.assertEqual(recovered, info)
        rc, out = run("openssl", "pkeyutl", "-verifyrecover", "-pubin", "-inkey", self.public_pem,
                      "-in", self.write("sig", signature), "-out", self.path("recovered"))
        self.assertEqual(rc, 0, out)
        with open(self.path("recovered"), "rb") as f:
            self.assertEqual(f.read(), info)


class Decryption(CardKeys):
    def test_openssl_cryptogram_decrypts_to_its_plaintext(self):
        message = b"a secret for the card alone"
        rc, out = run("openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", self.public_pem,
                      "-pkeyopt", "rsa_padding_mode:pkcs1", "-in", self.write("message", message),
                      "-out", self.path("cryptogram"))
        self.assertEqual(rc, 0, out)
        with open(self.path("cryptogram"), "rb") as f:
            cryptogram = f.read()
        plaintext = self.session.decrypt(self.private_key, cryptogram,
                                         PyKCS11.Mechanism(ll.CKM_RSA_PKCS))
        self.assertEqual(bytes(plaintext), message)


class RandomNumbers(CardKeys):
    def test_random_bytes_of_any_length(self):
        for length in (1, 20, 45):
            random = bytes(self.session.generateRandom(length))
            self.assertEqual(len(random), length)
        self.assertNotEqual(bytes(self.session.generateRandom(32)),
                            bytes(self.session.generateRandom(32)))


class GnuTlsTestSign(unittest.TestCase):
    def test_p11tool_signs_and_verifies_with_the_card_key(self):
        url = "pkcs11:token=%s;object=Signing%%20key;type=private" % TOKEN.replace(" ", "%20")
        rc, out = run("p11tool", "--provider", MODULE, "--login", "--test-sign", url,
                      env_extra={"GNUTLS_PIN": PIN})
        self.assertEqual(rc, 0, out)
        self.assertIn("Signing using RSA", out)
        self.assertIn("Verifying against public key in the token... ok", out)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
