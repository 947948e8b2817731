"""Signatures of one application's sessions on the real stack: two threads, each in a session of
its own and with a key of its own, sign at once for some seconds, and every signature the module
reports made verifies with the key of the thread that asked for it; then PyKCS11 begins a
signature, destroys its key, and the application goes on. The card is "tc-vork3-objects" in
"Virtual PCD 00 01", a fresh one for each case.

The threads call the module through ctypes, which lets go of the interpreter lock during each
call (PyKCS11 keeps it), so both are inside the module at once.

usage: session_operations.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR SAMPLES_DIR
"""
import ctypes
import hashlib
import json
import os
import subprocess
import sys
import threading
import time
import unittest

import card_lock_concurrency as concurrency
from card_lock_concurrency import (CK_ULONG, CKF_SERIAL_SESSION, CKR_KEY_HANDLE_INVALID, CKR_OK,
                                   CKR_OPERATION_NOT_INITIALIZED, CKR_USER_ALREADY_LOGGED_IN,
                                   CKU_USER, PIN, SECOND_SLOT, SHA1_DIGEST_INFO)
from p11clients import SimulatedCard

SIGNING_SECONDS = 5
HANG_SECONDS = SIGNING_SECONDS + 90
# Each thread's key, by label, and the certificate of its pair.
KEYS = {"Signing key": "signing-certificate.der",
        "Authentication key": "authentication-certificate.der"}


def public_key(samples, label):
    from cryptography import x509
    with open(os.path.join(samples, KEYS[label]), "rb") as f:
        return x509.load_der_x509_certificate(f.read()).public_key()


def verifies(key, digest, signature):
    from cryptography.exceptions import InvalidSignature
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import padding, utils
    try:
        key.verify(signature, digest, padding.PKCS1v15(), utils.Prehashed(hashes.SHA1()))
        return True
    except InvalidSignature:
        return False


class TwoSigners(concurrency.Worker):
    """One application whose threads each sign with a key of their own in a session of their
    own; every code but CKR_OK (and the second login of the token) is unexpected."""

    def call(self, name, *args):
        rv = getattr(self.lib, name)(*args)
        with self._mutex:
            key = "%s 0x%X" % (name, rv)
            self.codes[key] = self.codes.get(key, 0) + 1
            if rv != CKR_OK and not (name == "C_Login" and rv == CKR_USER_ALREADY_LOGGED_IN):
                self.unexpected.append(key)
        return rv

    def open_session(self):
        session = CK_ULONG(0)
        rv = self.call("C_OpenSession", CK_ULONG(SECOND_SLOT), CK_ULONG(CKF_SERIAL_SESSION), None,
                       None, ctypes.byref(session))
        if rv != CKR_OK:
            raise RuntimeError("C_OpenSession returned 0x%X" % rv)
        self.call("C_Login", session, CK_ULONG(CKU_USER), PIN, CK_ULONG(len(PIN)))
        return session

    def sign_until(self, deadline, label, key):
        session = self.open_session()
        try:
            while time.monotonic() < deadline:
                signed = self.sign_with(session, key)
                if signed:
                    with self._mutex:
                        self.signatures.append((label, *signed))
        finally:
            self.call("C_CloseSession", session)

    def run_signers(self, seconds, samples):
        self.initialize()
        errors = []
        # The keys are looked up first: a search belongs to the token, and the threads' searches
        # would meet.
        first = self.open_session()
        keys = {label: self.key_handle(first, label) for label in KEYS}
        if None in keys.values():
            raise RuntimeError("keys found: %s" % keys)
        deadline = time.monotonic() + seconds

        def signer(label):
            try:
                self.sign_until(deadline, label, keys[label])
            except Exception as e:  # reported, not swallowed
                errors.append(repr(e))

        threads = [threading.Thread(target=signer, args=(label,)) for label in KEYS]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.call("C_CloseSession", first)
        self.lib.C_Finalize(None)
        made = {label: 0 for label in KEYS}
        wrong = 0
        public_keys = {label: public_key(samples, label) for label in KEYS}
        for label, digest, signature in self.signatures:
            made[label] += 1
            if not verifies(public_keys[label], digest, signature):
                wrong += 1
        return {"codes": self.codes, "unexpected": sorted(set(self.unexpected)),
                "errors": errors, "made": made, "wrong": wrong}


class FreshCard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        card.start("tc-vork3-objects")

    @classmethod
    def tearDownClass(cls):
        card.stop()


class TwoThreadsTwoKeys(FreshCard):
    def test_every_signature_made_is_by_its_own_threads_key(self):
        done = subprocess.run([sys.executable, __file__, "--signers", MODULE,
                               str(SIGNING_SECONDS), SAMPLES],
                              capture_output=True, text=True, timeout=HANG_SECONDS)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        result = json.loads(done.stdout.strip().splitlines()[-1])
        print(json.dumps(result, sort_keys=True))
        self.assertEqual(result["errors"], [])
        self.assertEqual(result["unexpected"], [])
        self.assertEqual(result["wrong"], 0)
        for label, made in result["made"].items():
            self.assertGreater(made, 0, "no signature with %s" % label)


class KeyDestroyedDuringASignature(FreshCard):
    def test_the_signature_ends_and_the_application_goes_on(self):
        import PyKCS11
        from PyKCS11 import LowLevel as ll
        lib = PyKCS11.PyKCS11Lib()
        lib.load(MODULE)
        session = lib.openSession(SECOND_SLOT, ll.CKF_SERIAL_SESSION | ll.CKF_RW_SESSION)
        self.addCleanup(session.closeSession)
        session.login(PIN.decode())

        def key(label):
            found = session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY),
                                         (ll.CKA_LABEL, label)])
            self.assertEqual(len(found), 1, label)
            return found[0]

        signing, other = key("Signing key"), key("Authentication key")
        data = PyKCS11.ckbytelist(SHA1_DIGEST_INFO + hashlib.sha1(b"destroyed").digest())
        mechanism = PyKCS11.MechanismRSAPKCS1.to_native()
        self.assertEqual(session.lib.C_SignInit(session.session, mechanism, signing), CKR_OK)
        session.destroyObject(signing)
        for expected in (CKR_KEY_HANDLE_INVALID, CKR_OPERATION_NOT_INITIALIZED):
            signature = PyKCS11.ckbytelist()
            self.assertEqual(session.lib.C_Sign(session.session, data, signature), expected)
        signature = bytes(session.sign(other, data))
        self.assertTrue(verifies(public_key(SAMPLES, "Authentication key"),
                                 hashlib.sha1(b"destroyed").digest(), signature))
        self.assertEqual(session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY),
                                              (ll.CKA_LABEL, "Signing key")]), [])


if __name__ == "__main__":
    if sys.argv[1] == "--signers":
        print(json.dumps(TwoSigners(sys.argv[2]).run_signers(float(sys.argv[3]), sys.argv[4])))
        sys.exit(0)
    MODULE, SCRIPT, SIMULATOR, SECOND_DIR, SAMPLES = sys.argv[1:6]
    card = SimulatedCard(SCRIPT, SIMULATOR, SECOND_DIR)
    result = unittest.main(argv=sys.argv[:1], verbosity=2, exit=False).result
    sys.exit(0 if result.wasSuccessful() else 1)
