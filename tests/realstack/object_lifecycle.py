"""Objects written to and removed from a simulated card by real PKCS#11 clients on the real stack:
GnuTLS p11tool writes a certificate under a label and deletes it, PyKCS11 imports an RSA private
key and destroys it; a fresh process checks what the token holds after each step. The card is a
"TC-VORK3" of its own in "Virtual PCD 00 01"; the fixture's card is out meanwhile, so that it
is the only token.

usage: object_lifecycle.py MODULE REALSTACK_SCRIPT SIMULATOR FIXTURE_STATE_DIR SECOND_STATE_DIR
"""
import datetime
import json
import os
import sys
import tempfile
import unittest

from p11clients import P11toolCase, in_fresh_process

PIN = "1234"
STEP_SECONDS = 60


def _new_key(bits=1024):
    from cryptography.hazmat.primitives.asymmetric import rsa
    return rsa.generate_private_key(public_exponent=65537, key_size=bits)


def _self_signed(key, name):
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes
    from cryptography.x509.oid import NameOID
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)])
    now = datetime.datetime(2025, 1, 1)
    return (x509.CertificateBuilder().subject_name(subject).issuer_name(subject)
            .public_key(key.public_key()).serial_number(4711)
            .not_valid_before(now).not_valid_after(now + datetime.timedelta(days=3650))
            .sign(key, hashes.SHA256()))


def _big(n):
    return list(n.to_bytes((n.bit_length() + 7) // 8, "big"))


# --- steps run in a fresh process of their own -------------------------------------------------

def _session(module, rw):
    import PyKCS11
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]
    flags = PyKCS11.CKF_SERIAL_SESSION | (PyKCS11.CKF_RW_SESSION if rw else 0)
    session = lib.openSession(slot, flags)
    session.login(PIN)
    return lib, session


def _step(module, op, arg):
    import PyKCS11
    if op == "import":
        numbers = json.loads(arg)
        lib, session = _session(module, True)
        template = [
            (PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY), (PyKCS11.CKA_KEY_TYPE, PyKCS11.CKK_RSA),
            (PyKCS11.CKA_TOKEN, True), (PyKCS11.CKA_PRIVATE, True), (PyKCS11.CKA_SIGN, True),
            (PyKCS11.CKA_LABEL, numbers["label"]), (PyKCS11.CKA_ID, numbers["id"]),
        ] + [(getattr(PyKCS11, "CKA_" + k.upper()), v) for k, v in numbers["components"].items()]
        session.createObject(template)
        return None
    lib, session = _session(module, op == "destroy")
    found = session.findObjects([(PyKCS11.CKA_LABEL, arg)])
    if op == "destroy":
        for handle in found:
            session.destroyObject(handle)
        return len(found)
    if op == "find":
        return [session.getAttributeValue(h, [PyKCS11.CKA_CLASS, PyKCS11.CKA_MODULUS])
                for h in found]
    raise ValueError(op)


def step_in_fresh_process(module, op, arg):
    return in_fresh_process(__file__, "--step", module, op, arg, timeout=STEP_SECONDS)


# --- the tests ----------------------------------------------------------------------------------

class ObjectsWrittenByClients(P11toolCase, unittest.TestCase):
    def test_p11tool_writes_a_certificate_under_a_label_and_deletes_it(self):
        from cryptography.hazmat.primitives.serialization import Encoding
        certificate = _self_signed(_new_key(), "Written by p11tool")
        with tempfile.TemporaryDirectory() as tmp:
            pem = os.path.join(tmp, "cert.pem")
            with open(pem, "wb") as f:
                f.write(certificate.public_bytes(Encoding.PEM))
            url = self.token_url()
            self.p11tool("--login", "--write", "--load-certificate", pem, "--label", "Written",
                         url)
        object_url = url + ";object=Written;type=cert"
        self.assertIn("Written", self.p11tool("--list-all-certs", url))
        exported = self.p11tool("--export", object_url)
        self.assertEqual(exported.strip(), certificate.public_bytes(Encoding.PEM).decode().strip())

        self.p11tool("--login", "--batch", "--delete", object_url)
        # p11tool fails when it finds nothing to list.
        self.assertNotIn("Written", self.p11tool("--list-all-certs", url, check=False))

    def test_pykcs11_imports_a_private_key_and_destroys_it(self):
        import PyKCS11
        key = _new_key()
        private = key.private_numbers()
        public = private.public_numbers
        numbers = {
            "label": "Imported key", "id": [0x4B, 0x01],
            "components": {
                "modulus": _big(public.n), "public_exponent": _big(public.e),
                "private_exponent": _big(private.d), "prime_1": _big(private.p),
                "prime_2": _big(private.q), "exponent_1": _big(private.dmp1),
                "exponent_2": _big(private.dmq1), "coefficient": _big(private.iqmp),
            },
        }
        step_in_fresh_process(MODULE, "import", json.dumps(numbers))
        found = step_in_fresh_process(MODULE, "find", "Imported key")
        self.assertEqual(len(found), 1)
        self.assertEqual(found[0][0], PyKCS11.CKO_PRIVATE_KEY)
        # The modulus comes from the card's key store.
        self.assertEqual(found[0][1], _big(public.n))

        self.assertEqual(step_in_fresh_process(MODULE, "destroy", "Imported key"), 1)
        self.assertEqual(step_in_fresh_process(MODULE, "find", "Imported key"), [])


if __name__ == "__main__":
    if sys.argv[1] == "--step":
        print(json.dumps(_step(*sys.argv[2:5])))
        sys.exit(0)
    from p11clients import run_on_own_card
    MODULE = ObjectsWrittenByClients.module = sys.argv[1]
    sys.exit(run_on_own_card(*sys.argv[2:6], "tc-vork3"))
