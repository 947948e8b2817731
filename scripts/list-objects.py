"""Lists the token objects of every card with the user logged in: class, CKA_ID and label.

    list-objects.py MODULE

The PIN comes from the environment (VORKZEW_PIN), or is asked for when it is not set.
"""
import getpass
import os
import sys

import PyKCS11

CLASSES = {PyKCS11.CKO_CERTIFICATE: "certificate", PyKCS11.CKO_PUBLIC_KEY: "public key",
           PyKCS11.CKO_PRIVATE_KEY: "private key", PyKCS11.CKO_DATA: "data"}

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
pin = os.environ.get("VORKZEW_PIN") or getpass.getpass("PIN: ")
for slot in lib.getSlotList(tokenPresent=True):
    token = lib.getTokenInfo(slot)
    print(f"slot 0x{slot:x}, token '{token.label.strip()}':")
    session = lib.openSession(slot, PyKCS11.CKF_SERIAL_SESSION)
    try:
        try:
            session.login(pin)
        except PyKCS11.PyKCS11Error as error:
            print(f"  login: {error}; public objects only")
        objects = session.findObjects([(PyKCS11.CKA_TOKEN, True)])
        for obj in objects:
            cls, key_id, label = session.getAttributeValue(
                obj, [PyKCS11.CKA_CLASS, PyKCS11.CKA_ID, PyKCS11.CKA_LABEL])
            key_id = bytes(key_id or b"").hex(" ").upper()
            # PyKCS11 hands the label out as text, the ID as bytes.
            if not isinstance(label, str):
                label = bytes(label or b"").decode("utf-8", "replace")
            print(f"  {CLASSES.get(cls, hex(cls)):12} id [{key_id}] label '{label}'")
        print(f"  {len(objects)} objects")
    except PyKCS11.PyKCS11Error as error:
        print(f"  objects: {error}")
    finally:
        session.closeSession()
