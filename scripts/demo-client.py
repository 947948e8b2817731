"""Lists what the module reports of the readers and cards: slots, tokens and mechanisms."""
import sys

import PyKCS11

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
info = lib.getInfo()
print(f"module: {info.manufacturerID.strip()} {info.libraryDescription.strip()} "
      f"(Cryptoki {info.cryptokiVersion[0]}.{info.cryptokiVersion[1]})")
for slot in lib.getSlotList(tokenPresent=False):
    slot_info = lib.getSlotInfo(slot)
    print(f"slot 0x{slot:x}: {slot_info.slotDescription.strip()} flags {slot_info.flags:#x}")
    if not slot_info.flags & PyKCS11.CKF_TOKEN_PRESENT:
        continue
    try:
        token = lib.getTokenInfo(slot)
        print(f"  token: label '{token.label.strip()}', serial {token.serialNumber.strip()}, "
              f"hardware {token.hardwareVersion[0]}.{token.hardwareVersion[1]}")
    except PyKCS11.PyKCS11Error as error:
        print(f"  token information: {error}")
    for mechanism in lib.getMechanismList(slot):
        mech_info = lib.getMechanismInfo(slot, mechanism)
        print(f"  mechanism {mechanism}: {mech_info.ulMinKeySize}-{mech_info.ulMaxKeySize} bits")
