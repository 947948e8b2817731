"""Two programs writing to one card on the real stack: the first holds a logged-in session (its
token read) while a second process generates a key pair and imports a certificate; then the
first generates a pair. A fresh process finds both pairs and the certificate, each pair under a
key of its own that signs (checked with python3-cryptography), and the sample card's objects.
Then the first holds handles of the sample's signing pair while a second process destroys that
pair and generates its own, which takes the freed key reference: after a write of its own, the
first's old handles destroy, sign and read nothing, and the second's pair stays whole. The
card is a "TC-VORK3" with the sample objects of its own in "Virtual PCD 00 01"; the fixture's
card is out meanwhile, so that it is the only token.

usage: shared_card.py MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR SECOND_STATE_DIR
"""
import datetime
import json
import sys
import unittest

from p11clients import in_fresh_process

PIN = "1234"
MESSAGE = b"signed by a pair on a shared card"
STEP_SECONDS = 120
SAMPLE_LABELS = {"Signing key", "Authentication key"}


def _session(module):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(PIN)
    return lib, session


def _generate(session, label, key_id):
    import PyKCS11
    ll = PyKCS11.LowLevel
    session.generateKeyPair(
        [(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_TOKEN, True), (ll.CKA_VERIFY, True),
         (ll.CKA_LABEL, label), (ll.CKA_ID, key_id), (ll.CKA_MODULUS_BITS, 1024),
         (ll.CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01))],
        [(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY), (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, True),
         (ll.CKA_SIGN, True), (ll.CKA_LABEL, label), (ll.CKA_ID, key_id)],
        mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)


def _certificate():
    """A self-signed certificate of a key made here, as DER, with its subject."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    key = rsa.generate_private_key(public_exponent=65537, key_size=1024)
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Second program")])
    now = datetime.datetime(2025, 1, 1)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(34)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=365))
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER), name.public_bytes()


def _second_program(module):
    """Generates a pair and imports a certificate, in a process of its own."""
    import PyKCS11
    ll = PyKCS11.LowLevel
    lib, session = _session(module)
    _generate(session, "Second program's pair", (0x42, 0x01))
    value, subject = _certificate()
    session.createObject([
        (ll.CKA_CLASS, ll.CKO_CERTIFICATE), (ll.CKA_CERTIFICATE_TYPE, ll.CKC_X_509),
        (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, False), (ll.CKA_LABEL, "Second program's certificate"),
        (ll.CKA_ID, (0x42, 0x02)), (ll.CKA_SUBJECT, subject), (ll.CKA_ISSUER, subject),
        (ll.CKA_VALUE, value)])
    session.logout()
    session.closeSession()
    return list(value)


def _replace_signing_pair(module):
    """Destroys the sample's signing pair and generates a pair in its place, in a process of its
    own; returns the new pair's modulus."""
    import PyKCS11
    ll = PyKCS11.LowLevel
    lib, session = _session(module)
    for handle in session.findObjects([(ll.CKA_LABEL, "Signing key")]):
        session.destroyObject(handle)
    _generate(session, "Replacing pair", (0x43, 0x01))
    public = session.findObjects([(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY),
                                  (ll.CKA_LABEL, "Replacing pair")])[0]
    modulus = bytes(session.getAttributeValue(public, [ll.CKA_MODULUS])[0]).hex()
    session.logout()
    session.closeSession()
    return modulus


def _token(module):
    """Per private key label: its public modulus and a signature of MESSAGE; the certificates'
    values by label."""
    import PyKCS11
    ll = PyKCS11.LowLevel
    lib, session = _session(module)

    def text(handle):
        label = session.getAttributeValue(handle, [ll.CKA_LABEL])[0]
        return label if isinstance(label, str) else bytes(label).decode()

    keys = {}
    for private in session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)]):
        label = text(private)
        publics = session.findObjects([(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY),
                                       (ll.CKA_LABEL, label)])
        modulus = bytes(session.getAttributeValue(publics[0], [ll.CKA_MODULUS])[0]) if publics else b""
        signature = session.sign(private, MESSAGE, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
        keys[label] = [modulus.hex(), bytes(signature).hex()]
    certificates = {text(h): bytes(session.getAttributeValue(h, [ll.CKA_VALUE])[0]).hex()
                    for h in session.findObjects([(ll.CKA_CLASS, ll.CKO_CERTIFICATE)])}
    return {"keys": keys, "certificates": certificates}


class TwoProgramsOnOneCard(unittest.TestCase):
    def test_a_program_holding_a_session_keeps_the_keys_another_program_wrote(self):
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
        lib, first = _session(MODULE)
        # The first program has read the token before the second one writes.
        self.assertTrue(first.findObjects([]))
        value = in_fresh_process(__file__, "--second", MODULE, timeout=STEP_SECONDS)
        _generate(first, "First program's pair", (0x41, 0x01))
        first.logout()
        first.closeSession()

        token = in_fresh_process(__file__, "--token", MODULE, timeout=STEP_SECONDS)
        keys = token["keys"]
        self.assertEqual(set(keys), SAMPLE_LABELS | {"Second program's pair",
                                                     "First program's pair"})
        moduli = [modulus for modulus, _ in keys.values()]
        self.assertEqual(len(set(moduli)), len(moduli), "two pairs share a key")
        for label, (modulus, signature) in keys.items():
            public = rsa.RSAPublicNumbers(65537, int(modulus, 16)).public_key()
            public.verify(bytes.fromhex(signature), MESSAGE, padding.PKCS1v15(), hashes.SHA1())
        self.assertEqual(token["certificates"].get("Second program's certificate"),
                         bytes(value).hex())
        self.assertEqual(len(token["certificates"]), 3)

    # Runs after the test above (unittest's name order), on the card that test left.
    def test_an_old_handle_never_reaches_the_pair_another_program_put_in_its_place(self):
        import PyKCS11
        ll = PyKCS11.LowLevel
        lib, first = _session(MODULE)
        held = first.findObjects([(ll.CKA_LABEL, "Signing key")])
        self.assertEqual(len(held), 2)
        private = first.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY),
                                     (ll.CKA_LABEL, "Signing key")])[0]
        modulus = in_fresh_process(__file__, "--replace", MODULE, timeout=STEP_SECONDS)
        # A write of the first program's own: it reads the changed key directories again.
        _generate(first, "First program's later pair", (0x41, 0x02))
        for handle in held:
            with self.assertRaises(PyKCS11.PyKCS11Error) as refused:
                first.destroyObject(handle)
            self.assertEqual(refused.exception.value, ll.CKR_OBJECT_HANDLE_INVALID)
            with self.assertRaises(PyKCS11.PyKCS11Error) as refused:
                first.getAttributeValue(handle, [ll.CKA_LABEL])
            self.assertEqual(refused.exception.value, ll.CKR_OBJECT_HANDLE_INVALID)
        with self.assertRaises(PyKCS11.PyKCS11Error):
            first.sign(private, MESSAGE, PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
        first.logout()
        first.closeSession()

        keys = in_fresh_process(__file__, "--token", MODULE, timeout=STEP_SECONDS)["keys"]
        self.assertNotIn("Signing key", keys)
        self.assertIn("Replacing pair", keys)
        replacing, signature = keys["Replacing pair"]
        self.assertEqual(replacing, modulus)
        from cryptography.hazmat.primitives import hashes
        from cryptography.hazmat.primitives.asymmetric import padding, rsa
        public = rsa.RSAPublicNumbers(65537, int(replacing, 16)).public_key()
        public.verify(bytes.fromhex(signature), MESSAGE, padding.PKCS1v15(), hashes.SHA1())


if __name__ == "__main__":
    if sys.argv[1] == "--second":
        print(json.dumps(_second_program(sys.argv[2])))
        sys.exit(0)
    if sys.argv[1] == "--replace":
        print(json.dumps(_replace_signing_pair(sys.argv[2])))
        sys.exit(0)
    if sys.argv[1] == "--token":
        print(json.dumps(_token(sys.argv[2])))
        sys.exit(0)
    from p11clients import run_on_own_card
    MODULE = sys.argv[1]
    sys.exit(run_on_own_card(*sys.argv[2:6], "tc-vork3-objects"))
