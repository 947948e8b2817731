# Fails unless MODULE exports exactly the 68 functions of PKCS#11 v2.20.
execute_process(COMMAND nm -D --defined-only ${MODULE} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${MODULE}")
endif()
string(REGEX MATCHALL "[^\n]+" lines "${out}")
set(names)
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[0-9a-fA-F]* *[A-Za-z] " "" name "${line}")
  list(APPEND names ${name})
endforeach()
list(SORT names)
set(expected
  C_CancelFunction C_CloseAllSessions C_CloseSession C_CopyObject C_CreateObject C_Decrypt
  C_DecryptDigestUpdate C_DecryptFinal C_DecryptInit C_DecryptUpdate C_DecryptVerifyUpdate
  C_DeriveKey C_DestroyObject C_Digest C_DigestEncryptUpdate C_DigestFinal C_DigestInit
  C_DigestKey C_DigestUpdate C_Encrypt C_EncryptFinal C_EncryptInit C_EncryptUpdate C_Finalize
  C_FindObjects C_FindObjectsFinal C_FindObjectsInit C_GenerateKey C_GenerateKeyPair
  C_GenerateRandom C_GetAttributeValue C_GetFunctionList C_GetFunctionStatus C_GetInfo
  C_GetMechanismInfo C_GetMechanismList C_GetObjectSize C_GetOperationState C_GetSessionInfo
  C_GetSlotInfo C_GetSlotList C_GetTokenInfo C_InitPIN C_InitToken C_Initialize C_Login
  C_Logout C_OpenSession C_SeedRandom C_SetAttributeValue C_SetOperationState C_SetPIN C_Sign
  C_SignEncryptUpdate C_SignFinal C_SignInit C_SignRecover C_SignRecoverInit C_SignUpdate
  C_UnwrapKey C_Verify C_VerifyFinal C_VerifyInit C_VerifyRecover C_VerifyRecoverInit
  C_VerifyUpdate C_WaitForSlotEvent C_WrapKey)
list(SORT expected)
list(LENGTH expected n)
if(NOT n EQUAL 68)
  message(FATAL_ERROR "expected list holds ${n} names")
endif()
if(NOT names STREQUAL expected)
  message(FATAL_ERROR "exports differ:\n got: ${names}\n want: ${expected}")
endif()
message(STATUS "68 C_* exports, nothing else")
