#pragma once

#include <p11-kit/pkcs11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <vector>

#include "channel/ByteVector.h"
#include "token/P15CertDataFiles.h"
#include "token/P15KeyFiles.h"
#include "token/P15UnusedSpace.h"
#include "token/PKCS11ObjectStore.h"

class CCommunicator;
class CMech;
class CPKCS11Object;
class CSlot;

// Template helpers over a caller's attribute array (TokenContextObjects.cpp).
//
// The first byte of the first attribute of that type, FALSE when there is none or it has no
// value.
CK_BBOOL GetTemplateBool(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type);
// The value of the first CKA_CLASS: CKR_TEMPLATE_INCOMPLETE when there is none or its value is
// null, CKR_ATTRIBUTE_VALUE_INVALID when its value is shorter than a CK_OBJECT_CLASS.
CK_OBJECT_CLASS GetTemplateClass(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
// In template order, the first attribute with a null value gives CKR_ATTRIBUTE_VALUE_INVALID and
// the first whose type comes again later CKR_TEMPLATE_INCONSISTENT; a null template with a count
// CKR_ARGUMENTS_BAD.
void CheckTemplate(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
// Whether the template names the attribute type at all.
bool TemplateHas(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_ATTRIBUTE_TYPE type);
// Whether an object of that kind may be changed, destroyed or created in a login state: CKR_OK,
// CKR_SESSION_READ_ONLY or CKR_USER_NOT_LOGGED_IN.
CK_RV ObjectAccessCode(int32_t state, bool isToken, bool isPrivate);
// Whether a user or the SO is logged in: otherwise searches leave private objects out.
bool IsLoggedIn(int32_t state);
// An object's stored CK_BBOOL, or the fallback when the object lacks it.
bool StoredBool(const CPKCS11Object& object, CK_ATTRIBUTE_TYPE type, bool fallback);

// One signature, verification or decryption of a session.
struct CryptoOperation {
    CryptoOperation();
    ~CryptoOperation();
    CryptoOperation(const CryptoOperation&) = delete;
    CryptoOperation& operator=(const CryptoOperation&) = delete;

    // The mechanism of the running operation, null while none runs. It holds the operation's key
    // without owning it: whatever frees a key ends the operations that use it first.
    std::unique_ptr<CMech> mech;
    // What a call that would continue the operation answers while none runs: normally
    // CKR_OPERATION_NOT_INITIALIZED; the first such call after the module ended the operation
    // itself learns why (CKR_USER_NOT_LOGGED_IN after a logout, CKR_KEY_HANDLE_INVALID when the
    // key was destroyed).
    CK_RV endedWith = CKR_OPERATION_NOT_INITIALIZED;
};

// The running signature, verification and decryption of one session, with the results the card
// produced that the caller has not received yet; a kept result is wiped when it goes.
struct SessionOperations {
    SessionOperations();
    ~SessionOperations();
    SessionOperations(const SessionOperations&) = delete;
    SessionOperations& operator=(const SessionOperations&) = delete;

    // Ends the operation, one of the three below, wiping a result of it the caller has not
    // received; endedWith is what the next call that would continue it answers.
    void End(CryptoOperation& operation, CK_RV endedWith = CKR_OPERATION_NOT_INITIALIZED);

    CryptoOperation sign;
    // A signature computed by the card, kept until the caller has received it.
    ByteVector signature;
    CryptoOperation verify;
    CryptoOperation decrypt;
    // A decryption result kept until the caller has received it.
    SecureBytes plaintext;
};

// The state of the token in one slot that all sessions on the slot share: the open sessions,
// one login state, the card channel, the card's directory files and the objects built from
// them, the running search, each session's signature, verification and decryption, and the key
// references in use. The session manager owns it; the first session opened on the slot builds
// it.
//
// Every method that talks to the card runs inside a card transaction (CardTransaction).
class CTokenContext {
  public:
    // Builds the context of a slot and connects its card channel; nothing is left behind when
    // this throws.
    explicit CTokenContext(CK_SLOT_ID slotId);
    // Disconnects the card, forgets the sessions in the session manager and destroys every
    // object of the token. Never throws.
    ~CTokenContext();
    CTokenContext(const CTokenContext&) = delete;
    CTokenContext& operator=(const CTokenContext&) = delete;

    // Sessions, login and PINs (TokenContextSessions.cpp).
    CK_RV OpenSession(CK_FLAGS flags, CK_SESSION_HANDLE* phSession);
    CK_RV CloseSession(CK_SESSION_HANDLE hSession);
    CK_RV Login(CK_USER_TYPE userType, CK_UTF8CHAR* pPin, CK_ULONG ulPinLen);
    CK_RV Logout();
    CK_RV SetPIN(CK_UTF8CHAR* pOldPin, CK_ULONG ulOldLen, CK_UTF8CHAR* pNewPin, CK_ULONG ulNewLen);
    void GetSessionInfo(CK_SESSION_INFO* info) const;
    // Throws CKR_SESSION_HANDLE_INVALID when the card this context was built for has left the
    // reader or another card is there now; asks PC/SC only, nothing is sent to the card.
    void CheckCardUnchanged();
    // The login ends when the card's verification has: with a secure channel the channel lost
    // since the last call, which every entry asks before its work.
    void EndLoginLostWithChannel();

    // Object search and attributes (TokenContextObjects.cpp).
    CK_RV PreloadSearchValues(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV FindObjectsInit(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV FindObjects(CK_OBJECT_HANDLE* phObject, CK_ULONG ulMaxObjectCount,
                      CK_ULONG* pulObjectCount);
    CK_RV GetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    CK_RV SetAttributeValue(CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    void LoadObjectValue(CPKCS11Object* object);
    void LoadKeyValues(CPKCS11Object* object);
    void LoadValuesForTemplate(CPKCS11Object* object, CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount);
    // Ends the running search; the objects not handed out stay until the next one begins.
    CK_RV FindObjectsFinal();
    // The object access rule in the token's login state: throws the code of a refusal.
    void CheckObjectAccess(bool isToken, bool isPrivate) const;

    // Signing, verification, decryption and random numbers (TokenContextCrypto.cpp). Each
    // operation belongs to the session that began it: another session's calls neither continue
    // nor end it.
    CK_RV SignInit(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey, CK_MECHANISM* pMechanism);
    CK_RV Sign(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen, CK_BYTE* pSignature,
               CK_ULONG* pulSignatureLen);
    CK_RV SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen);
    CK_RV SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);
    CK_RV VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Verify(CK_SESSION_HANDLE hSession, CK_BYTE* pData, CK_ULONG ulDataLen,
                 CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
    CK_RV VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE* pPart, CK_ULONG ulPartLen);
    CK_RV VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE* pSignature, CK_ULONG ulSignatureLen);
    CK_RV DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM* pMechanism, CK_OBJECT_HANDLE hKey);
    CK_RV Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE* pEncryptedData, CK_ULONG ulEncryptedDataLen,
                  CK_BYTE* pData, CK_ULONG* pulDataLen);
    CK_RV GenerateRandom(CK_BYTE* pRandomData, CK_ULONG ulRandomLen);
    // The operations of one of this token's sessions; CKR_SESSION_HANDLE_INVALID for another.
    SessionOperations& OperationsOf(CK_SESSION_HANDLE hSession);
    // The init of a signature, verification or decryption with the key: the key looked up, the
    // session's running operation of the kind ended (with its kept result), a key that needs a
    // login refused outside one, checkKey, then the mechanism made and its own check.
    using MechanismInit = CK_RV (CMech::*)(CPKCS11Object*, void*, CK_ULONG);
    CK_RV StartOperation(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey,
                         CK_MECHANISM* pMechanism, CryptoOperation SessionOperations::*kind,
                         MechanismInit init, const std::function<CK_RV(CPKCS11Object&)>& checkKey);
    // Ends every session's running operation whose key is this object, before the object goes;
    // the next call that would continue one answers CKR_KEY_HANDLE_INVALID.
    void EndOperationsWithKey(const CPKCS11Object& key);
    // Ends every session's running operation whose key a public session may not use.
    void EndOperationsNeedingLogin();
    // The user or SO logged in goes back to the public state of the sessions, and the operations
    // that needed the login end; false when no one was logged in.
    bool EndLogin();
    // Ends every session's running operation whose key usesKey picks; endedWith is what the next
    // call that would continue it answers.
    void EndOperationsWhere(const std::function<bool(const CPKCS11Object&)>& usesKey,
                            CK_RV endedWith);
    // One step of the session's running verification inside a card transaction: 0x91 when none
    // runs, the verification ended with CKR_ARGUMENTS_BAD for unreadable arguments, then the
    // work with the verification's mechanism; the last step ends the verification when it
    // succeeds.
    CK_RV VerifyStep(CK_SESSION_HANDLE hSession, bool argumentsGood, bool lastStep,
                     const std::function<void(CMech&)>& work);
    // The signature the card computes (computeSignature fills the session's `signature` with the
    // mechanism given) or the one kept from an earlier call, through the length protocol of the
    // caller's buffer; delivery ends the operation.
    CK_RV DeliverSignature(SessionOperations& session,
                           const std::function<void(CMech&, ByteVector&)>& computeSignature,
                           CK_BYTE* pSignature, CK_ULONG* pulSignatureLen);

    // Key-pair generation (TokenContextKeyGen.cpp).
    CK_RV GenerateKeyPair(CK_MECHANISM* pMechanism, CK_ATTRIBUTE* pPublicKeyTemplate,
                          CK_ULONG ulPublicKeyAttributeCount, CK_ATTRIBUTE* pPrivateKeyTemplate,
                          CK_ULONG ulPrivateKeyAttributeCount, CK_OBJECT_HANDLE* phPublicKey,
                          CK_OBJECT_HANDLE* phPrivateKey);

    // Object creation, destruction and value files (TokenContextLifecycle.cpp).
    CK_RV CreateObject(CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount, CK_OBJECT_HANDLE* phObject);
    CK_RV DestroyObject(CK_OBJECT_HANDLE hObject);
    void WriteObjectValue(CPKCS11Object* object, bool isPrivate);
    void ImportPublicKey(CPKCS11Object* object);
    void ImportPrivateKey(CPKCS11Object* object);
    void CollectUsedKeyReferences();
    unsigned char FindFreeKeyReference();
    // Takes the object out of memory through ForgetObject.
    void DeletePkcs11Object(CPKCS11Object* object);

    // Who holds an object of this token.
    // - One owner: a token object belongs to its directory file's `objects` list (prkdf, pukdf,
    //   cdf, dodf), a session object to `sessionObjects`. Only the owner frees it.
    // - `objects` (the store) lists every object without owning it; the handle a caller has is
    //   valid exactly as long as the store lists the object.
    // - The running search holds handles, never the objects; a session's running signature,
    //   verification or decryption holds its key in its mechanism (CMech::key). Key-pair lookups
    //   and value preloads hold pointers only for the length of one call, in which nothing is
    //   removed.
    // - ForgetObject is the one path that takes an object out of memory, and what tells every
    //   holder it is gone: it leaves the store (its handle no longer resolves), the search's
    //   results and its owner's list, every operation that uses it as its key ends, and it is
    //   freed. It sends nothing to the card: what the card holds is its caller's business.
    void ForgetObject(CPKCS11Object& object);
    // The same for an object its owner has already handed over (a destruction takes it from
    // its file's list to save the file without it).
    void ForgetObject(std::unique_ptr<CPKCS11Object> object);
    // The four directory files, which own the token objects.
    std::array<CP15File*, 4> DirectoryFiles();
    // The directory file that holds objects of the class: CKR_ATTRIBUTE_TYPE_INVALID for a
    // class no directory file holds.
    CP15File* DirectoryFileOf(CK_OBJECT_CLASS objectClass);
    // Rewrites the directory file in this token's record layout and path form.
    void SaveDirectoryFile(CP15File& file);
    // Whether a certificate or data object of the token keeps its value in the file at the path:
    // a free-space entry naming such a file (left twice in the list by a rewrite the card did
    // not finish) is not reused.
    bool IsValueFileInUse(const ByteVector& path) const;
    // After a token object's record has gone from the card: its value file goes back to the
    // free space (with the file's size as the card gave it; not at all with a size of -1, which
    // the card did not tell), its key reference is erased.
    void ReleaseCardStorage(const CPKCS11Object& object, int fileSize);
    // Enters the value file at the path, of the size the card gives it, in the free space,
    // unless an object still names it.
    void GiveBackValueFile(const ByteVector& path, int pathIndex, int fileSize);
    // Appends a new token object to its directory file and saves the file; then the store
    // lists it. A save that fails leaves no trace of it in memory.
    CPKCS11Object& RecordNewObject(CP15File& file, std::unique_ptr<CPKCS11Object> object);

    // Copies of the card's files (TokenContextRefresh.cpp).
    //
    // Inside the caller's card transaction: each file that no longer holds what this context
    // last read or wrote (another program wrote it) is read again, so that a write relies on
    // what the card holds now. Objects whose records the card still holds in their place keep
    // their handles and drop the values read from the card; every other record becomes a new
    // object of the store, and objects whose record has gone, changed or moved leave memory
    // through ForgetObject.
    void RefreshFromCard(std::initializer_list<CP15File*> files);
    // A file whose records show hex-text paths or the variant layout (its own or another
    // writer's) makes this token write its new records the same way.
    void TakeRecordFormsOf(const CP15File& file);

    // The open sessions of this token, each with the flags it was opened with.
    std::map<CK_SESSION_HANDLE, CK_FLAGS> sessions;
    // Not owned: the slot manager keeps every slot for the life of the process.
    CSlot* slot = nullptr;
    // Every object of the token in load and creation order. It owns none of them: token objects
    // belong to their directory file, session objects to `sessionObjects` (see ForgetObject).
    CPKCS11ObjectStore objects;
    // The objects created with CKA_TOKEN FALSE, which no directory file holds.
    std::vector<std::unique_ptr<CPKCS11Object>> sessionObjects;
    // Record layout of the directory files this token writes: 1 standard, 0 the family variant.
    int standardTypes = 1;
    // Path form of the records this token writes: 2 binary, 0 hex text.
    int binaryPaths = 2;
    // Handles of the running search's objects not yet handed out.
    std::vector<CK_OBJECT_HANDLE> findResults;
    bool findActive = false;
    // The running signature, verification and decryption of each open session, by its handle:
    // made when the session opens, gone when it closes.
    std::map<CK_SESSION_HANDLE, SessionOperations> operations;
    // The key references (the keys; the value is always true) that the key directory entries
    // use, as CollectUsedKeyReferences last found them.
    std::map<unsigned char, bool> usedKeyReferences;
    std::unique_ptr<CCommunicator> cardChannel;
    CK_SLOT_ID slotId;
    // The AND of the flags of every session opened since the context was built.
    CK_FLAGS sessionFlags = 0;
    // The login state: -1 before the first session, then one of the CKS_* session states.
    int32_t state = -1;
    CK_ULONG deviceError = 0;
    CP15CDF cdf;
    CP15PrKDF prkdf;
    CP15PuKDF pukdf;
    CP15DODF dodf;
    CP15EFUS efus;
    // The slot's card generation when the context was built: a slot that has forgotten that card
    // since holds another one (or none), and this context's objects and login are not of it.
    unsigned long cardGeneration = 0;
};
