#!/usr/bin/python3
"""Costs of the module through the real stack (the card simulator's log counts the exchanges).

  session.py MODULE CARD_LOG READER REPLAY

Prints, per operation, the exchanges the card saw; the wall time of a full session (open, login,
find all, read all values, sign) against a bare replay of the same commands by REPLAY, as a
ratio; and the resident memory of this process after 10 000 operations against after 100.
Measures only: nothing here passes or fails.
"""
import statistics
import subprocess
import sys
import time

import PyKCS11

PIN = "1234"
SESSION_PASSES = 7
# Where the module's commands fix the number of exchanges whatever the card holds.
PRESCRIBED = {
    "sign": "2: LOAD BLOCK and SIGN (a 1024-bit key)",
    "decrypt": "DECRYPT, then a GET RESPONSE per 61xx answer",
}


def commands(log, start):
    with open(log) as f:
        lines = f.read().splitlines()[start:]
    return [line[2:] for line in lines if line.startswith("> ")]


def log_length(log):
    with open(log) as f:
        return len(f.read().splitlines())


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def read_all(session):
    for obj in session.findObjects():
        try:
            session.getAttributeValue(obj, [PyKCS11.CKA_VALUE])
        except PyKCS11.PyKCS11Error:
            pass


def signing_key(session):
    return session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PRIVATE_KEY),
                                (PyKCS11.CKA_LABEL, "Signing key")])[0]


def full_session(lib, slot):
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)
    session.login(PIN)
    read_all(session)
    session.sign(signing_key(session), b"benchmark", PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS))
    session.logout()
    session.closeSession()


def main():
    module, log, reader, replay = sys.argv[1:5]
    lib = PyKCS11.PyKCS11Lib()
    lib.load(module)
    slot = lib.getSlotList(tokenPresent=True)[0]

    # Exchanges per operation.
    counts = []

    def counted(name, work):
        start = log_length(log)
        result = work()
        counts.append((name, len(commands(log, start))))
        return result

    session = counted("open + login", lambda: (
        lambda s: (s.login(PIN), s)[1])(lib.openSession(
            slot, PyKCS11.CKF_SERIAL_SESSION | PyKCS11.CKF_RW_SESSION)))
    counted("find + read all values", lambda: read_all(session))
    key = signing_key(session)
    mechanism = PyKCS11.Mechanism(PyKCS11.CKM_SHA1_RSA_PKCS)
    counted("sign", lambda: session.sign(key, b"benchmark", mechanism))
    public = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_PUBLIC_KEY),
                                  (PyKCS11.CKA_LABEL, "Signing key")])[0]
    modulus, exponent = session.getAttributeValue(public, [PyKCS11.CKA_MODULUS,
                                                           PyKCS11.CKA_PUBLIC_EXPONENT])
    from cryptography.hazmat.primitives.asymmetric import padding, rsa
    numbers = rsa.RSAPublicNumbers(int.from_bytes(bytes(exponent), "big"),
                                   int.from_bytes(bytes(modulus), "big"))
    cryptogram = numbers.public_key().encrypt(b"session key", padding.PKCS1v15())
    counted("decrypt", lambda: session.decrypt(key, cryptogram,
                                               PyKCS11.Mechanism(PyKCS11.CKM_RSA_PKCS)))
    certificate = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])[0]
    value, subject = session.getAttributeValue(certificate, [PyKCS11.CKA_VALUE,
                                                             PyKCS11.CKA_SUBJECT])
    created = counted("create a certificate", lambda: session.createObject([
        (PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE), (PyKCS11.CKA_TOKEN, True),
        (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_LABEL, "Bench"),
        (PyKCS11.CKA_ID, b"\x09"), (PyKCS11.CKA_SUBJECT, bytes(subject)),
        (PyKCS11.CKA_VALUE, bytes(value))]))
    counted("destroy the certificate", lambda: session.destroyObject(created))
    session.logout()
    session.closeSession()
    print("Exchanges per operation (card simulator's log), beside what the commands fix")
    for name, count in counts:
        print(f"  {name:28} {count:4}   {PRESCRIBED.get(name, 'set by the sizes of the files read and written')}")

    # A full session against a bare replay of its commands.
    start = log_length(log)
    full_session(lib, slot)
    trace = commands(log, start)
    module_times = []
    for _ in range(SESSION_PASSES):
        begin = time.monotonic()
        full_session(lib, slot)
        module_times.append(time.monotonic() - begin)
    replayed = subprocess.run([replay, reader, PIN, str(SESSION_PASSES)], input="\n".join(trace),
                              capture_output=True, text=True, check=True)
    replay_times = [float(t) for t in replayed.stdout.split()]
    ratio = statistics.median(module_times) / statistics.median(replay_times)
    print(f"Full session: {len(trace)} exchanges; module {statistics.median(module_times):.4f} s,"
          f" bare replay {statistics.median(replay_times):.4f} s (medians of {SESSION_PASSES});"
          f" ratio {ratio:.2f}")

    # Memory after 100 operations against after 10 000.
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    session.login(PIN)
    key = signing_key(session)
    after = {}
    for n in range(1, 10001):
        session.sign(key, b"benchmark", mechanism)
        if n in (100, 10000):
            after[n] = rss_kib()
    session.logout()
    session.closeSession()
    print(f"Resident memory: {after[100]} KiB after 100 signatures, {after[10000]} KiB after"
          f" 10 000; ratio {after[10000] / after[100]:.3f}")


if __name__ == "__main__":
    main()
