"""A card of the VELTA family through PyKCS11 on the real stack: the "velta1_0" card (a key pair
at reference 32 with its certificate, recorded in the family's layouts) in "Virtual PCD 00 01":
its objects, a key imported, a key pair generated, each signing and going off the card again.

usage: velta_card.py MODULE REALSTACK_SCRIPT SIMULATOR SECOND_STATE_DIR
"""
import os
import sys

import PyKCS11
from cryptography import x509
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import padding, rsa
from PyKCS11 import LowLevel as ll

from p11clients import SECOND_READER, SimulatedCard

PIN = "1234"
MESSAGE = b"signed on a VELTA card"


def signed(session, key):
    return bytes(session.sign(key, MESSAGE, PyKCS11.Mechanism(ll.CKM_SHA1_RSA_PKCS, None)))


def only(session, object_class):
    found = session.findObjects([(ll.CKA_CLASS, object_class)])
    assert len(found) == 1, found
    return found[0]


def binary(session, handle, attribute):
    return bytes(session.getAttributeValue(handle, [attribute], allAsBinary=True)[0])


def check_objects(session):
    """The card's key pair and certificate, the certificate read by another implementation."""
    private_key = only(session, ll.CKO_PRIVATE_KEY)
    assert binary(session, private_key, ll.CKA_LABEL) == b"VELTA key"
    certificate = x509.load_der_x509_certificate(
        binary(session, only(session, ll.CKO_CERTIFICATE), ll.CKA_VALUE))
    assert certificate.issuer.rfc4514_string() == "CN=VELTA Test CA", certificate.issuer
    assert certificate.subject.rfc4514_string() == "CN=VELTA Holder", certificate.subject
    # The module reads the public key from the card; it is the certificate's.
    modulus = binary(session, only(session, ll.CKO_PUBLIC_KEY), ll.CKA_MODULUS)
    assert int.from_bytes(modulus, "big") == certificate.public_key().public_numbers().n
    # The card signs with the key of the certificate.
    certificate.public_key().verify(signed(session, private_key), MESSAGE, padding.PKCS1v15(),
                                    hashes.SHA1())


def import_signing_key(session, bits, label, key=None):
    """A signing key made by another implementation, imported; its handle."""
    key = key or rsa.generate_private_key(public_exponent=65537, key_size=bits)
    numbers = key.private_numbers()

    def value(number):
        return tuple(number.to_bytes((number.bit_length() + 7) // 8, "big"))

    return session.createObject([
        (ll.CKA_CLASS, ll.CKO_PRIVATE_KEY), (ll.CKA_KEY_TYPE, ll.CKK_RSA),
        (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, True), (ll.CKA_SIGN, True),
        (ll.CKA_LABEL, label), (ll.CKA_ID, (0x4B,)),
        (ll.CKA_MODULUS, value(numbers.public_numbers.n)),
        (ll.CKA_PUBLIC_EXPONENT, value(numbers.public_numbers.e)),
        (ll.CKA_PRIME_1, value(numbers.p)), (ll.CKA_PRIME_2, value(numbers.q)),
        (ll.CKA_EXPONENT_1, value(numbers.dmp1)), (ll.CKA_EXPONENT_2, value(numbers.dmq1)),
        (ll.CKA_COEFFICIENT, value(numbers.iqmp))])


def check_key_import(session):
    """A 2048-bit key made by another implementation goes onto the card (its 256-byte modulus
    in the family's one length byte), signs there, and goes off it again."""
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    handle = import_signing_key(session, 2048, "Imported", key)
    labels = sorted(binary(session, h, ll.CKA_LABEL)
                    for h in session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)]))
    assert labels == [b"Imported", b"VELTA key"], labels
    key.public_key().verify(signed(session, handle), MESSAGE, padding.PKCS1v15(), hashes.SHA1())
    session.destroyObject(handle)
    only(session, ll.CKO_PRIVATE_KEY)


def check_key_generation(session):
    """The card generates a pair, asked for with 1024 bits: the module reads its public key back
    from the card, the private key signs with it, and both halves go off the card again."""
    public, private = session.generateKeyPair(
        [(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_TOKEN, True), (ll.CKA_VERIFY, True),
         (ll.CKA_LABEL, "Generated"), (ll.CKA_ID, (0x47,)), (ll.CKA_MODULUS_BITS, 1024),
         (ll.CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01))],
        [(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY), (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, True),
         (ll.CKA_SIGN, True), (ll.CKA_LABEL, "Generated"), (ll.CKA_ID, (0x47,))],
        mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
    modulus = binary(session, public, ll.CKA_MODULUS)
    exponent = binary(session, public, ll.CKA_PUBLIC_EXPONENT)
    # The family's cards choose the size themselves; the module records the size they chose.
    bits = session.getAttributeValue(public, [ll.CKA_MODULUS_BITS])[0]
    assert bits == int.from_bytes(modulus, "big").bit_length(), (bits, len(modulus))
    assert int.from_bytes(exponent, "big") == 65537, exponent
    labels = sorted(binary(session, h, ll.CKA_LABEL)
                    for h in session.findObjects([(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY)]))
    assert labels == [b"Generated", b"VELTA key"], labels
    key = rsa.RSAPublicNumbers(65537, int.from_bytes(modulus, "big")).public_key()
    key.verify(signed(session, private), MESSAGE, padding.PKCS1v15(), hashes.SHA1())
    session.destroyObject(private)
    session.destroyObject(public)
    only(session, ll.CKO_PRIVATE_KEY)
    only(session, ll.CKO_PUBLIC_KEY)


def new_log_lines(log, start):
    with open(log, errors="replace") as f:
        f.seek(start)
        return f.read().splitlines()


def answers_to(lines, command):
    """The card's answers, as the simulator's log shows them, to each sending of the command."""
    return [lines[i + 1][2:] for i, line in enumerate(lines[:-1])
            if line == "> " + command and lines[i + 1].startswith("< ")]


def check_pair_of_two_uses(session, log):
    """A pair whose private key signs and decrypts while its public key only verifies: once both
    halves are destroyed the card holds nothing in either use of the reference, which the erasure
    before the next key written there finds (the card answers "not found" for each use)."""
    start = os.path.getsize(log)
    public, private = session.generateKeyPair(
        [(ll.CKA_CLASS, ll.CKO_PUBLIC_KEY), (ll.CKA_TOKEN, True), (ll.CKA_VERIFY, True),
         (ll.CKA_ENCRYPT, False), (ll.CKA_LABEL, "Two uses"), (ll.CKA_ID, (0x49,)),
         (ll.CKA_MODULUS_BITS, 1024), (ll.CKA_PUBLIC_EXPONENT, (0x01, 0x00, 0x01))],
        [(ll.CKA_CLASS, ll.CKO_PRIVATE_KEY), (ll.CKA_TOKEN, True), (ll.CKA_PRIVATE, True),
         (ll.CKA_SIGN, True), (ll.CKA_DECRYPT, True), (ll.CKA_LABEL, "Two uses"),
         (ll.CKA_ID, (0x49,))],
        mecha=PyKCS11.MechanismRSAGENERATEKEYPAIR)
    generated = [line for line in new_log_lines(log, start) if line.startswith("> 90 76 ")]
    assert len(generated) == 1, generated
    reference = generated[0].split()[4]
    session.destroyObject(private)
    session.destroyObject(public)

    start = os.path.getsize(log)
    handle = import_signing_key(session, 1024, "Signing only")
    lines = new_log_lines(log, start)
    for p1 in ("80", "40"):
        erase = "90 54 %s %s 00" % (p1, reference)
        assert answers_to(lines, erase) == ["6A 88"], (erase, answers_to(lines, erase))
    session.destroyObject(handle)
    only(session, ll.CKO_PRIVATE_KEY)
    only(session, ll.CKO_PUBLIC_KEY)


def main(module, script, simulator, second_dir):
    card = SimulatedCard(script, simulator, second_dir)
    card.start("velta1_0")
    try:
        lib = PyKCS11.PyKCS11Lib()
        lib.load(module)
        slot = next(s for s in lib.getSlotList(tokenPresent=True)
                    if lib.getSlotInfo(s).slotDescription.strip() == SECOND_READER)
        assert lib.getTokenInfo(slot).label.strip() == "Simulated VELTA1_0"

        session = lib.openSession(slot, ll.CKF_RW_SESSION)
        session.login(PIN)
        assert session.getSessionInfo().state == ll.CKS_RW_USER_FUNCTIONS
        check_objects(session)
        check_key_import(session)
        check_key_generation(session)
        check_pair_of_two_uses(session, os.path.join(second_dir, "cardsim.log"))
        session.logout()
        session.closeSession()
        print("VELTA card on the real stack: ok")
    finally:
        card.stop()


if __name__ == "__main__":
    main(*sys.argv[1:5])
