"""Loads the module with PyKCS11 and checks what C_GetInfo reports."""
import sys

import PyKCS11

lib = PyKCS11.PyKCS11Lib()
lib.load(sys.argv[1])
info = lib.getInfo()
print(info)
assert info.manufacturerID.strip() == "VORK-ZEW", info.manufacturerID
assert info.libraryDescription.strip() == "VORK-ZEW", info.libraryDescription
assert tuple(info.cryptokiVersion) == (2, 20), info.cryptokiVersion
assert tuple(info.libraryVersion) == (0, 1), info.libraryVersion
