// Sequences of module calls against simulated cards holding the sample objects, every argument
// taken from the input: handles known and made up, templates, lengths, null pointers and
// buffers one byte short. Whatever the calls, the module neither crashes, nor reads or writes
// past a buffer, nor hangs; a handle it hands out names one object for its life (its class and
// key modulus never change, a destroyed one never answers again); a signature it returns with
// CKR_OK verifies with the key of the handle the signature was asked of; and a locked call that
// is inside is never joined by another.
//
// Input: a list of calls, each one byte naming the call followed by the bytes its arguments
// take (see the Call enumerations); the input ends the list. Bytes below kCallCount name the
// first calls, those up to kRoutineBase the later ones, and the bytes from kRoutineBase up the
// routines a client goes through, so that a few bytes reach a logged-in session that knows the
// token's objects, a signature checked, a verification, a key pair renewed. Inputs written before
// the later calls (bytes below kCallCount and from kFirstRoutineByte up) keep their meaning.
//
// Two programs share the card: the first works on its reader, the second (kProgram) on a
// second reader that holds the same card, so that each has a token context of its own and sees
// the other's writes only on the card. The card can be swapped for one of another type
// (plain, VELTA, national eID over the test deployment), taken out and put back between calls or
// during one, and the module finalised and initialised again in the middle.
#include <signal.h>
#include <unistd.h>

#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1
#include <cryptopp/integer.h>
#include <cryptopp/md5.h>
#include <cryptopp/nbtheory.h>
#include <cryptopp/sha.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cardsim/Profile.h"
#include "cardsim/SampleObjects.h"
#include "cardsim/VeltaCard.h"
#include "fuzz/FuzzRig.h"
#include "pkcs11/KeyPairTemplates.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotManager.h"
#include "support/TestDeployment.h"

extern "C" {
#include <p11-kit/pkcs11.h>
}

namespace {

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool Empty() const { return size_ == 0; }
    uint8_t Byte() {
        if (size_ == 0) return 0;
        --size_;
        return *data_++;
    }
    CK_ULONG ULong() {
        CK_ULONG value = 0;
        for (int i = 0; i < 4; ++i) value = (value << 8) | Byte();
        return value;
    }
    ByteVector Bytes(size_t most) {
        const size_t n = std::min<size_t>(Byte() % (most + 1), size_);
        ByteVector out(data_, data_ + n);
        data_ += n;
        size_ -= n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
};

// The first calls an input can make, named by the bytes below kCallCount.
enum Call : uint8_t {
    kOpenSession,
    kCloseSession,
    kCloseAllSessions,
    kLogin,
    kLogout,
    kFindInit,
    kFind,
    kFindFinal,
    kGetAttributes,
    kSetAttributes,
    kCreate,
    kDestroy,
    kSignInit,
    kSign,
    kVerifyInit,
    kVerify,
    kDecryptInit,
    kDecrypt,
    kRandom,
    kInfo,
    kPullCard,
    kCallCount
};

// The later calls, named by the bytes from kCallCount to kLaterRoutineBase (each byte less
// kCallCount, modulo their count).
enum LaterCall : uint8_t {
    kSignUpdate,
    kSignFinal,
    kVerifyUpdate,
    kVerifyFinal,
    kSetPin,
    // C_WaitForSlotEvent without blocking.
    kPollSlotEvent,
    // The slot list, a slot's information, the module's, its function list.
    kSlotInfo,
    kMechanismInfo,
    kSeedRandom,
    // An entry the module does not offer.
    kUnsupported,
    // A private or public key the client brings, some attribute left out.
    kImportKey,
    // The calls that follow are the first program's or the second's.
    kProgram,
    // The card taken out, put back, pulled at an exchange of the next calls, or another card
    // (and type) in its place.
    kCard,
    // C_Finalize, C_Initialize, or both.
    kFinalize,
    // While the next calls are inside a card exchange, the card leaves, a slot-event poll sees
    // it, and a second thread calls.
    kCallBeside,
    kLaterCallCount
};

// The routines, named by the bytes from kRoutineBase up (the four from kFirstRoutineByte were
// there first).
enum Routine : uint8_t {
    // A signature: init, length, value (or updates and final), its value checked.
    kSignChecked,
    // A signature by one key, then its verification by another (or the same) in one part or
    // several.
    kSignThenVerify,
    // A key pair renewed: the objects of one ID destroyed, a pair generated.
    kRenewPair,
    // Every handle this program knows read again.
    kReadKnown,
    kLaterRoutineCount,
    // Every object the session finds, taken into the known handles.
    kFindAll = 12,
    // An object held by a running signature, verification, decryption or search, destroyed,
    // then the holder's next call.
    kDestroyWhileHeld,
    // A key pair the card generates, from templates that may ask for a session public key or
    // give a class of the other half.
    kGeneratePair,
    // A read/write session, the user logged in, and every object found.
    kUserSession,
};
constexpr uint8_t kRoutineBase = 240;
constexpr uint8_t kFirstRoutineByte = kRoutineBase + kFindAll;
static_assert(kFirstRoutineByte == 252 && kRoutineBase + kLaterRoutineCount <= kFirstRoutineByte);

constexpr CK_ATTRIBUTE_TYPE kTypes[] = {CKA_CLASS,
                                        CKA_TOKEN,
                                        CKA_PRIVATE,
                                        CKA_LABEL,
                                        CKA_VALUE,
                                        CKA_ID,
                                        CKA_CERTIFICATE_TYPE,
                                        CKA_SUBJECT,
                                        CKA_ISSUER,
                                        CKA_KEY_TYPE,
                                        CKA_MODULUS,
                                        CKA_PUBLIC_EXPONENT,
                                        CKA_PRIME_1,
                                        CKA_PRIME_2,
                                        CKA_EXPONENT_1,
                                        CKA_EXPONENT_2,
                                        CKA_COEFFICIENT,
                                        CKA_SENSITIVE,
                                        CKA_SIGN,
                                        CKA_DECRYPT,
                                        CKA_MODIFIABLE,
                                        CKA_APPLICATION,
                                        CKA_SERIAL_NUMBER,
                                        CKA_MODULUS_BITS,
                                        CKA_EXTRACTABLE};

constexpr CK_MECHANISM_TYPE kMechanisms[] = {CKM_RSA_PKCS, CKM_SHA1_RSA_PKCS, CKM_MD5_RSA_PKCS,
                                             CKM_RSA_X_509, CKM_SHA256_RSA_PKCS};

constexpr const char* kOtherReader = "Fuzzed Reader B";
// Slot-event polls that find nothing wait out the PC/SC wait's second; an input makes few.
constexpr int kPollsPerInput = 3;
// How long a call made beside one that is inside is given to come back (it must not).
constexpr auto kBesideGrace = std::chrono::milliseconds(50);

[[noreturn]] void Broken(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// The card types an input can put in: the plain card, the VELTA family's, a national-eID card.
std::shared_ptr<cardsim::Card> MakeCard(uint8_t type) {
    using cardsim::CardType;
    switch (type % 3) {
        case 1: {
            cardsim::Profile profile = cardsim::VeltaSampleProfile();
            profile.TokenInformation("Fuzzed VELTA token");
            return profile.Build();
        }
        case 2: {
            cardsim::Profile profile(CardType::kQarn);
            cardsim::SampleObjects::AddTo(profile);
            profile.TokenInformation("Fuzzed national-eID token");
            return profile.Build();
        }
        default: {
            cardsim::Profile profile(CardType::kTcVork3);
            cardsim::SampleObjects::AddTo(profile);
            profile.TokenInformation("Fuzzed token");
            return profile.Build();
        }
    }
}

// Keys a client brings to import, made once.
const cardsim::KeyPair& DonorKeyFor(uint8_t choice) {
    static const cardsim::KeyPair donors[] = {DonorKey(101), DonorKey(102)};
    return donors[choice % std::size(donors)];
}

ByteVector DigestOf(CK_MECHANISM_TYPE mechanism, const ByteVector& data) {
    static const ByteVector kSha1Info = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                                         0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    static const ByteVector kSha256Info = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60,
                                           0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
                                           0x01, 0x05, 0x00, 0x04, 0x20};
    static const ByteVector kMd5Info = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48,
                                        0x86, 0xF7, 0x0D, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
    const auto hashed = [&](CryptoPP::HashTransformation&& hash, const ByteVector& info) {
        ByteVector out = info;
        out.resize(info.size() + hash.DigestSize());
        hash.CalculateDigest(out.data() + info.size(), data.data(), data.size());
        return out;
    };
    switch (mechanism) {
        case CKM_SHA1_RSA_PKCS:
            return hashed(CryptoPP::SHA1(), kSha1Info);
        case CKM_SHA256_RSA_PKCS:
            return hashed(CryptoPP::SHA256(), kSha256Info);
        case CKM_MD5_RSA_PKCS:
            return hashed(CryptoPP::Weak::MD5(), kMd5Info);
        default:
            return data;
    }
}

cardsim::PcscRig& TheRig();
bool FindSlots(CK_SLOT_ID (&slots)[2]);

// What a handle named when it was first read.
struct Identity {
    CK_OBJECT_CLASS objectClass = 0;
    ByteVector modulus;
    ByteVector exponent;
};

// One program's view: its slot, and the sessions and objects it was handed.
struct Program {
    const char* reader = FuzzRig::kReader;
    CK_SLOT_ID slot = 0;
    std::vector<CK_SESSION_HANDLE> sessions;
    std::vector<CK_OBJECT_HANDLE> objects;
    // When this program last changed the card (a count of the changes of both).
    unsigned changedAt = 0;
    // When it last compared its key directories with the card: a write of a key (destroyed,
    // generated, imported) does; other writes compare only the files they write.
    unsigned keysComparedAt = 0;
};

// A signature in progress: the key it was asked of and the data given so far.
struct Signing {
    const Program* program = nullptr;
    CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
    CK_MECHANISM_TYPE mechanism = 0;
    ByteVector data;
};

class Run {
  public:
    Run(Input& in, const CK_SLOT_ID (&slots)[2], std::shared_ptr<cardsim::Card> card)
        : in_(in), card_(std::move(card)) {
        programs_[1].reader = kOtherReader;
        for (int i = 0; i < 2; ++i) programs_[i].slot = slots[i];
    }
    ~Run() {
        for (const Program& program : programs_)
            TheRig().BeforeTransmit(program.reader, 0, nullptr);
        JoinBeside();
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    void Step() {
        JoinBeside();
        const uint8_t name = in_.Byte();
        if (name >= kRoutineBase) {
            RunRoutine(static_cast<Routine>(name - kRoutineBase));
            return;
        }
        if (name >= kCallCount) {
            LaterStep(static_cast<LaterCall>((name - kCallCount) % kLaterCallCount));
            return;
        }
        switch (name % kCallCount) {
            case kOpenSession: {
                const uint8_t mode = in_.Byte();
                CK_FLAGS flags =
                    (mode & 1 ? CKF_SERIAL_SESSION : 0) | (mode & 2 ? CKF_RW_SESSION : 0);
                CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
                const CK_RV rv = C_OpenSession(mode & 4 ? 0x7F : p_->slot, flags, nullptr, nullptr,
                                               mode & 8 ? nullptr : &session);
                if (rv == CKR_OK) p_->sessions.push_back(session);
                break;
            }
            case kCloseSession:
                C_CloseSession(Session());
                break;
            case kCloseAllSessions:
                C_CloseAllSessions(in_.Byte() & 1 ? p_->slot : p_->slot + 7);
                break;
            case kLogin: {
                const uint8_t mode = in_.Byte();
                const CK_USER_TYPE user = mode & 1 ? CKU_SO : (mode & 2 ? 7 : CKU_USER);
                ByteVector pin = mode & 4 ? in_.Bytes(12) : DefaultPin();
                // Any length, the buffer as long as it says; or a null pointer claiming one.
                if (mode & 16) pin.resize(in_.Byte(), '1');
                C_Login(Session(), user, mode & 8 || pin.empty() ? nullptr : pin.data(),
                        pin.size());
                break;
            }
            case kLogout:
                C_Logout(Session());
                break;
            case kFindInit: {
                std::vector<CK_ATTRIBUTE> t = Template();
                C_FindObjectsInit(Session(), t.empty() && (in_.Byte() & 1) ? nullptr : t.data(),
                                  t.size());
                break;
            }
            case kFind: {
                const uint8_t room = in_.Byte() % 20;
                std::vector<CK_OBJECT_HANDLE> found(room);
                CK_ULONG count = 0;
                const bool nullCount = in_.Byte() % 16 == 0;
                const CK_SESSION_HANDLE session = Session();
                if (C_FindObjects(session, room ? found.data() : nullptr, room,
                                  nullCount ? nullptr : &count) == CKR_OK) {
                    found.resize(std::min<CK_ULONG>(count, room));
                    Known(session, found);
                }
                break;
            }
            case kFindFinal:
                C_FindObjectsFinal(Session());
                break;
            case kGetAttributes:
                GetAttributes();
                break;
            case kSetAttributes: {
                std::vector<CK_ATTRIBUTE> t = Template();
                const CK_SESSION_HANDLE session = Session();
                Wrote(C_SetAttributeValue(session, Object(), t.data(), t.size()));
                break;
            }
            case kCreate: {
                std::vector<CK_ATTRIBUTE> t = Template();
                CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
                const bool nullHandle = in_.Byte() % 16 == 0;
                const CK_SESSION_HANDLE session = Session();
                const CK_RV rv =
                    C_CreateObject(session, t.data(), t.size(), nullHandle ? nullptr : &created);
                Wrote(rv);
                if (rv == CKR_OK && !nullHandle) {
                    // Components made up by the input need not make a key: its signatures are
                    // not checked.
                    unchecked_.insert(created);
                    Known(session, {created});
                }
                break;
            }
            case kDestroy:
                Destroy(Session(), Object());
                break;
            case kSignInit:
            case kVerifyInit:
            case kDecryptInit: {
                CK_MECHANISM mechanism = Mechanism();
                const CK_SESSION_HANDLE session = Session();
                const CK_OBJECT_HANDLE key = Object();
                CK_MECHANISM* m = in_.Byte() % 16 == 0 ? nullptr : &mechanism;
                const uint8_t which = in_.Byte() % 3;
                if (which == 0) SignInit(session, m, key);
                if (which == 1) C_VerifyInit(session, m, key);
                if (which == 2) C_DecryptInit(session, m, key);
                break;
            }
            case kSign:
            case kDecrypt: {
                const CK_SESSION_HANDLE session = Session();
                ByteVector data = in_.Bytes(200);
                const bool decrypt = in_.Byte() & 1;
                CK_ULONG length = 0;
                CK_RV rv = decrypt ? C_Decrypt(session, data.data(), data.size(), nullptr, &length)
                                   : Sign(session, data, nullptr, &length);
                if (rv != CKR_OK || length > 4096) break;
                // The length asked for, one byte short or a little more.
                std::vector<CK_BYTE> out(Fit(length));
                length = out.size();
                if (decrypt) {
                    C_Decrypt(session, data.data(), data.size(), out.data(), &length);
                } else {
                    Sign(session, data, out.data(), &length);
                }
                break;
            }
            case kVerify: {
                ByteVector data = in_.Bytes(64);
                ByteVector signature = in_.Bytes(255);
                C_Verify(Session(), data.data(), data.size(), signature.data(), signature.size());
                break;
            }
            case kRandom: {
                std::vector<CK_BYTE> out(in_.Byte());
                C_GenerateRandom(Session(), out.empty() ? nullptr : out.data(), out.size());
                break;
            }
            case kInfo: {
                CK_SESSION_INFO session{};
                C_GetSessionInfo(Session(), &session);
                CK_TOKEN_INFO token{};
                C_GetTokenInfo(p_->slot, &token);
                CK_ULONG count = in_.Byte() % 4;
                std::vector<CK_MECHANISM_TYPE> list(count);
                C_GetMechanismList(p_->slot, count ? list.data() : nullptr, &count);
                break;
            }
            case kPullCard:
                if (auto card = TheRig().CardIn(p_->reader)) {
                    card->PullBeforeExchange(in_.Byte() % 6 + 1);
                }
                break;
            default:
                break;
        }
    }

    // At the end of an input: a signature by each private key a program knows (a few), checked
    // like every other, so that a key that another program replaced under a handle shows
    // without the input asking for the signature.
    void SignWithKnownKeys() {
        JoinBeside();
        for (Program& program : programs_) {
            p_ = &program;
            int signatures = 0;
            for (CK_OBJECT_HANDLE key : program.objects) {
                const auto known = identities_.find(key);
                if (known == identities_.end() || known->second.objectClass != CKO_PRIVATE_KEY ||
                    known->second.modulus.empty() || signatures == 4) {
                    continue;
                }
                ++signatures;
                for (CK_SESSION_HANDLE session : program.sessions) {
                    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
                    if (C_SignInit(session, &mechanism, key) != CKR_OK) continue;
                    signing_[session] = Signing{p_, key, CKM_RSA_PKCS, {}};
                    ByteVector data(20, 0x5A);
                    CK_BYTE out[512];
                    CK_ULONG length = sizeof out;
                    Sign(session, data, out, &length);
                    break;
                }
            }
        }
    }

  private:
    void LaterStep(LaterCall call) {
        switch (call) {
            case kSignUpdate: {
                const CK_SESSION_HANDLE session = Session();
                SignUpdate(session, in_.Bytes(64));
                break;
            }
            case kSignFinal: {
                const CK_SESSION_HANDLE session = Session();
                CK_ULONG length = 0;
                if (SignFinal(session, nullptr, &length) != CKR_OK || length > 4096) break;
                std::vector<CK_BYTE> out(Fit(length));
                length = out.size();
                SignFinal(session, out.data(), &length);
                break;
            }
            case kVerifyUpdate: {
                const CK_SESSION_HANDLE session = Session();
                ByteVector part = in_.Bytes(64);
                C_VerifyUpdate(session, part.empty() && (in_.Byte() & 1) ? nullptr : part.data(),
                               part.size());
                break;
            }
            case kVerifyFinal: {
                const CK_SESSION_HANDLE session = Session();
                ByteVector signature = in_.Bytes(255);
                C_VerifyFinal(session, signature.empty() ? nullptr : signature.data(),
                              signature.size());
                break;
            }
            case kSetPin: {
                const CK_SESSION_HANDLE session = Session();
                const uint8_t mode = in_.Byte();
                ByteVector oldPin = mode & 1 ? in_.Bytes(12) : DefaultPin();
                ByteVector newPin = mode & 2 ? in_.Bytes(12) : DefaultPin();
                C_SetPIN(session, mode & 4 || oldPin.empty() ? nullptr : oldPin.data(),
                         oldPin.size(), mode & 8 || newPin.empty() ? nullptr : newPin.data(),
                         newPin.size());
                break;
            }
            case kPollSlotEvent: {
                const uint8_t mode = in_.Byte();
                Poll(mode & 1 ? CKF_DONT_BLOCK | 0x100 : CKF_DONT_BLOCK, mode & 2);
                break;
            }
            case kSlotInfo: {
                const uint8_t mode = in_.Byte();
                CK_SLOT_ID list[4] = {};
                CK_ULONG count = mode >> 5 & 3;
                C_GetSlotList(mode & 1, mode & 2 ? nullptr : list, &count);
                CK_SLOT_INFO slot{};
                C_GetSlotInfo(mode & 4 ? 0x7F : p_->slot, mode & 8 ? nullptr : &slot);
                CK_INFO info{};
                C_GetInfo(mode & 16 ? nullptr : &info);
                CK_FUNCTION_LIST_PTR functions = nullptr;
                C_GetFunctionList(mode & 128 ? nullptr : &functions);
                break;
            }
            case kMechanismInfo: {
                const uint8_t choice = in_.Byte();
                const CK_MECHANISM_TYPE type =
                    choice < 0xF0 ? (choice & 1 ? CKM_RSA_PKCS_KEY_PAIR_GEN
                                                : kMechanisms[choice % std::size(kMechanisms)])
                                  : in_.ULong();
                CK_MECHANISM_INFO info{};
                C_GetMechanismInfo(choice & 2 ? 0x7F : p_->slot, type,
                                   choice & 4 ? nullptr : &info);
                break;
            }
            case kSeedRandom: {
                const CK_SESSION_HANDLE session = Session();
                ByteVector seed = in_.Bytes(32);
                C_SeedRandom(session, seed.empty() ? nullptr : seed.data(), seed.size());
                break;
            }
            case kUnsupported:
                Unsupported(in_.Byte());
                break;
            case kImportKey:
                ImportKey();
                break;
            case kProgram:
                SwitchProgram(in_.Byte());
                break;
            case kCard:
                ChangeCard(in_.Byte());
                break;
            case kFinalize:
                FinalizeOrInitialize(in_.Byte());
                break;
            case kCallBeside:
                ArmCallBeside();
                break;
            default:
                break;
        }
    }

    void RunRoutine(Routine routine) {
        switch (routine) {
            case kSignChecked:
                SignChecked();
                break;
            case kSignThenVerify:
                SignThenVerify();
                break;
            case kRenewPair:
                RenewPair();
                break;
            case kReadKnown: {
                const CK_SESSION_HANDLE session = Session();
                for (CK_OBJECT_HANDLE object : p_->objects) Observe(session, object);
                break;
            }
            case kFindAll:
                FindAll(Session());
                break;
            case kDestroyWhileHeld:
                DestroyWhileHeld();
                break;
            case kGeneratePair:
                GeneratePair(Session());
                break;
            case kUserSession: {
                CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
                if (C_OpenSession(p_->slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session) != CKR_OK) {
                    break;
                }
                p_->sessions.push_back(session);
                ByteVector pin = DefaultPin();
                C_Login(session, CKU_USER, pin.data(), pin.size());
                FindAll(session);
                break;
            }
            default:
                break;
        }
    }

    static ByteVector DefaultPin() {
        return ByteVector(cardsim::kDefaultPin.begin(), cardsim::kDefaultPin.end());
    }

    // A length asked for, one byte short or a little more.
    size_t Fit(CK_ULONG length) {
        const uint8_t fit = in_.Byte() % 3;
        return fit == 0 ? length : (fit == 1 ? (length ? length - 1 : 0) : length + 3);
    }

    void FindAll(CK_SESSION_HANDLE session) {
        if (C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return;
        std::vector<CK_OBJECT_HANDLE> found(64);
        CK_ULONG count = 0;
        const CK_RV rv = C_FindObjects(session, found.data(), found.size(), &count);
        C_FindObjectsFinal(session);
        if (rv != CKR_OK) return;
        found.resize(std::min<CK_ULONG>(count, found.size()));
        Known(session, found);
    }

    // Handles the module handed out: the program knows them, and what they name is noted.
    void Known(CK_SESSION_HANDLE session, const std::vector<CK_OBJECT_HANDLE>& handles) {
        for (CK_OBJECT_HANDLE handle : handles) {
            p_->objects.push_back(handle);
            Observe(session, handle);
        }
    }

    CK_RV ReadAttribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type,
                        ByteVector& value) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        CK_RV rv = C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 8192) {
            return rv == CKR_OK ? CKR_ATTRIBUTE_TYPE_INVALID : rv;
        }
        value.assign(a.ulValueLen, 0);
        a.pValue = value.data();
        rv = C_GetAttributeValue(session, object, &a, 1);
        if (rv != CKR_OK) value.clear();
        return rv;
    }

    // Reads what a handle names through a session and compares it with what it named before.
    void Observe(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        CK_OBJECT_CLASS objectClass = 0;
        CK_ATTRIBUTE a{CKA_CLASS, &objectClass, sizeof objectClass};
        if (C_GetAttributeValue(session, object, &a, 1) != CKR_OK) return;
        if (destroyed_.count(object) != 0) Broken("a destroyed object's handle answers again");
        Identity now{objectClass, {}, {}};
        if (objectClass == CKO_PRIVATE_KEY || objectClass == CKO_PUBLIC_KEY) {
            ReadAttribute(session, object, CKA_MODULUS, now.modulus);
            ReadAttribute(session, object, CKA_PUBLIC_EXPONENT, now.exponent);
        }
        auto [known, fresh] = identities_.try_emplace(object, now);
        if (fresh) return;
        Identity& before = known->second;
        if (before.objectClass != now.objectClass)
            Broken("a handle names an object of another class");
        for (auto [was, is] : {std::pair{&before.modulus, &now.modulus},
                               std::pair{&before.exponent, &now.exponent}}) {
            if (was->empty()) *was = *is;
            if (!is->empty() && *was != *is) Broken("a handle names another key");
        }
    }

    // A change of the card by the current program; true when it was made.
    bool Wrote(CK_RV rv) {
        if (rv == CKR_OK) p_->changedAt = ++changes_;
        return rv == CKR_OK;
    }

    // A write of a key by the current program; true when it was made.
    bool WroteKeys(CK_RV rv) {
        if (!Wrote(rv)) return false;
        p_->keysComparedAt = changes_;
        return true;
    }

    void Destroy(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
        const auto known = identities_.find(object);
        const bool isKey = known != identities_.end() &&
                           (known->second.objectClass == CKO_PRIVATE_KEY ||
                            known->second.objectClass == CKO_PUBLIC_KEY);
        const CK_RV rv = C_DestroyObject(session, object);
        if (!(isKey ? WroteKeys(rv) : Wrote(rv))) return;
        if (!destroyed_.insert(object).second) Broken("an object was destroyed twice");
    }

    void SignInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
        if (C_SignInit(session, mechanism, key) != CKR_OK || mechanism == nullptr) return;
        signing_[session] = Signing{p_, key, mechanism->mechanism, {}};
        Observe(session, key);
    }

    CK_RV Sign(CK_SESSION_HANDLE session, ByteVector& data, CK_BYTE* out, CK_ULONG* length) {
        const CK_RV rv =
            C_Sign(session, data.empty() ? nullptr : data.data(), data.size(), out, length);
        return Signed(session, rv, &data, out, length);
    }

    CK_RV SignUpdate(CK_SESSION_HANDLE session, ByteVector part) {
        const CK_RV rv = C_SignUpdate(session, part.empty() ? nullptr : part.data(), part.size());
        const auto signing = signing_.find(session);
        if (signing == signing_.end()) return rv;
        if (rv == CKR_OK) {
            signing->second.data.insert(signing->second.data.end(), part.begin(), part.end());
        } else {
            signing_.erase(signing);
        }
        return rv;
    }

    CK_RV SignFinal(CK_SESSION_HANDLE session, CK_BYTE* out, CK_ULONG* length) {
        return Signed(session, C_SignFinal(session, out, length), nullptr, out, length);
    }

    // The end of a C_Sign (data given) or C_SignFinal: a signature handed out is checked, and
    // the operation is over unless only its length was asked or the buffer was short.
    CK_RV Signed(CK_SESSION_HANDLE session, CK_RV rv, const ByteVector* data, const CK_BYTE* out,
                 const CK_ULONG* length) {
        const auto signing = signing_.find(session);
        if (signing == signing_.end()) return rv;
        if (rv == CKR_BUFFER_TOO_SMALL || (rv == CKR_OK && out == nullptr)) return rv;
        if (rv == CKR_OK) {
            const Signing& s = signing->second;
            if (data == nullptr || s.data.empty()) {
                CheckSignature(s, data ? *data : s.data, out, *length);
            }
        }
        signing_.erase(signing);
        return rv;
    }

    void CheckSignature(const Signing& s, const ByteVector& data, const CK_BYTE* signature,
                        CK_ULONG length) {
        const auto known = identities_.find(s.key);
        if (known == identities_.end() || known->second.modulus.empty()) return;
        if (unchecked_.count(s.key) != 0) return;
        // A program learns of the other's changes of keys when it next writes a key itself;
        // until then its copy may still sign with a key reference the other one gave a new key.
        const Program& other = programs_[s.program == &programs_[0] ? 1 : 0];
        if (other.changedAt > s.program->keysComparedAt) return;
        const ByteVector& modulusBytes = known->second.modulus;
        const CryptoPP::Integer n(modulusBytes.data(), modulusBytes.size());
        const CryptoPP::Integer e =
            known->second.exponent.empty()
                ? CryptoPP::Integer(65537)
                : CryptoPP::Integer(known->second.exponent.data(), known->second.exponent.size());
        if (n.IsZero() || n.IsEven()) return;
        const CryptoPP::Integer m = a_exp_b_mod_c(CryptoPP::Integer(signature, length), e, n);
        if (s.mechanism == CKM_RSA_X_509) {
            if (m != CryptoPP::Integer(data.data(), data.size()) % n) {
                Broken("a raw signature does not verify with the key of its handle");
            }
            return;
        }
        if (s.mechanism != CKM_RSA_PKCS && s.mechanism != CKM_SHA1_RSA_PKCS &&
            s.mechanism != CKM_SHA256_RSA_PKCS && s.mechanism != CKM_MD5_RSA_PKCS) {
            return;
        }
        const ByteVector t = DigestOf(s.mechanism, data);
        const size_t k = n.ByteCount();
        if (t.size() + 11 > k) return;
        ByteVector block(k, 0xFF);
        block[0] = 0x00;
        block[1] = 0x01;
        block[k - t.size() - 1] = 0x00;
        std::copy(t.begin(), t.end(), block.end() - static_cast<std::ptrdiff_t>(t.size()));
        if (m != CryptoPP::Integer(block.data(), block.size())) {
            Broken("a signature does not verify with the key of its handle");
        }
    }

    void SignChecked() {
        const CK_SESSION_HANDLE session = Session();
        const CK_OBJECT_HANDLE key = Object();
        CK_MECHANISM mechanism = Mechanism();
        const uint8_t parts = in_.Byte() % 4;
        ByteVector data = in_.Bytes(64);
        SignInit(session, &mechanism, key);
        CK_BYTE out[512];
        CK_ULONG length = 0;
        if (parts == 0) {
            if (Sign(session, data, nullptr, &length) != CKR_OK || length > sizeof out) return;
            Sign(session, data, out, &length);
            return;
        }
        for (uint8_t i = 0; i < parts; ++i) SignUpdate(session, data);
        if (SignFinal(session, nullptr, &length) != CKR_OK || length > sizeof out) return;
        SignFinal(session, out, &length);
    }

    void SignThenVerify() {
        const CK_SESSION_HANDLE session = Session();
        const CK_OBJECT_HANDLE signer = Object();
        const CK_OBJECT_HANDLE verifier = Object();
        CK_MECHANISM mechanism = Mechanism();
        const uint8_t mode = in_.Byte();
        ByteVector data = in_.Bytes(64);
        SignInit(session, &mechanism, signer);
        CK_BYTE signature[512];
        CK_ULONG length = sizeof signature;
        if (Sign(session, data, signature, &length) != CKR_OK) length = 0;
        // The signature as it came, or one bit of it changed.
        if (mode & 1 && length > 0) signature[length / 2] ^= 0x10;
        if (C_VerifyInit(session, &mechanism, verifier) != CKR_OK) return;
        if (mode & 2) {
            C_Verify(session, data.data(), data.size(), signature, length);
            return;
        }
        const size_t half = data.size() / 2;
        C_VerifyUpdate(session, data.data(), half);
        C_VerifyUpdate(session, data.data() + half, data.size() - half);
        C_VerifyFinal(session, signature, length);
    }

    void DestroyWhileHeld() {
        const CK_SESSION_HANDLE session = Session();
        const CK_OBJECT_HANDLE object = Object();
        const uint8_t holder = in_.Byte() % 7;
        CK_MECHANISM mechanism = Mechanism();
        ByteVector data = in_.Bytes(64);
        CK_BYTE out[512];
        CK_ULONG length = sizeof out;
        switch (holder) {
            case 0:
                SignInit(session, &mechanism, object);
                break;
            case 1:
                SignInit(session, &mechanism, object);
                SignUpdate(session, data);
                break;
            case 2:
                // A signature computed and kept for the buffer of the next call.
                SignInit(session, &mechanism, object);
                Sign(session, data, nullptr, &length);
                break;
            case 3:
                C_VerifyInit(session, &mechanism, object);
                break;
            case 4:
                C_DecryptInit(session, &mechanism, object);
                break;
            case 5:
                // Its results not handed out yet.
                C_FindObjectsInit(session, nullptr, 0);
                break;
            default:
                // Only the directory file holds it.
                break;
        }
        Destroy(session, object);
        length = sizeof out;
        switch (holder) {
            case 0:
            case 2:
                Sign(session, data, out, &length);
                break;
            case 1:
                SignFinal(session, out, &length);
                break;
            case 3:
                C_Verify(session, data.data(), data.size(), out, 128);
                break;
            case 4:
                C_Decrypt(session, data.data(), data.size(), out, &length);
                break;
            case 5: {
                CK_OBJECT_HANDLE found[64];
                CK_ULONG count = 0;
                C_FindObjects(session, found, std::size(found), &count);
                C_FindObjectsFinal(session);
                break;
            }
            default: {
                // Another object of the token changes, which rewrites its directory file.
                ByteVector label = {'x'};
                CK_ATTRIBUTE relabel{CKA_LABEL, label.data(), label.size()};
                Wrote(C_SetAttributeValue(session, Object(), &relabel, 1));
                break;
            }
        }
    }

    void GeneratePair(CK_SESSION_HANDLE session) {
        const uint8_t mode = in_.Byte();
        std::vector<CK_ATTRIBUTE> pub = Template();
        std::vector<CK_ATTRIBUTE> priv = Template();
        // What a client gives, unless the mode leaves it out or contradicts it.
        const auto add = [&](std::vector<CK_ATTRIBUTE>& t, CK_ATTRIBUTE_TYPE type,
                             ByteVector value) {
            values_.push_back(std::move(value));
            t.push_back({type, values_.back().data(), values_.back().size()});
        };
        const auto ulong = [](CK_ULONG value) {
            ByteVector bytes(sizeof value);
            std::memcpy(bytes.data(), &value, sizeof value);
            return bytes;
        };
        add(pub, CKA_CLASS, ulong(mode & 1 ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY));
        add(priv, CKA_CLASS, ulong(mode & 2 ? CKO_PUBLIC_KEY : CKO_PRIVATE_KEY));
        if (!(mode & 4)) add(pub, CKA_TOKEN, {static_cast<unsigned char>(mode & 8 ? 0 : 1)});
        add(pub, CKA_VERIFY, {1});
        add(pub, CKA_MODULUS_BITS, ulong(mode & 16 ? in_.ULong() : 1024));
        add(pub, CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01});
        add(priv, CKA_TOKEN, {1});
        add(priv, CKA_PRIVATE, {1});
        add(priv, CKA_SIGN, {static_cast<unsigned char>(mode & 32 ? 0 : 1)});
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        CK_OBJECT_HANDLE pubHandle = CK_INVALID_HANDLE;
        CK_OBJECT_HANDLE privHandle = CK_INVALID_HANDLE;
        if (WroteKeys(C_GenerateKeyPair(session, &mechanism, pub.data(), pub.size(), priv.data(),
                                    priv.size(), &pubHandle, &privHandle))) {
            Known(session, {pubHandle, privHandle});
        }
    }

    // A key pair renewed as a client does it: the chosen object and every other of its ID
    // destroyed, a pair generated.
    void RenewPair() {
        const CK_SESSION_HANDLE session = Session();
        std::vector<CK_OBJECT_HANDLE> old = {Object()};
        ByteVector id;
        if (ReadAttribute(session, old.front(), CKA_ID, id) == CKR_OK) {
            CK_ATTRIBUTE byId{CKA_ID, id.empty() ? nullptr : id.data(), id.size()};
            std::vector<CK_OBJECT_HANDLE> found(16);
            CK_ULONG count = 0;
            if (C_FindObjectsInit(session, &byId, 1) == CKR_OK &&
                C_FindObjects(session, found.data(), found.size(), &count) == CKR_OK) {
                found.resize(std::min<CK_ULONG>(count, found.size()));
                old = found;
            }
            C_FindObjectsFinal(session);
        }
        for (CK_OBJECT_HANDLE object : old) Destroy(session, object);
        GeneratePair(session);
    }

    // A key pair of a donor as a client imports it: the private key with every component, or
    // the public key alone; one attribute may be left out, the ID and label are the input's.
    void ImportKey() {
        const CK_SESSION_HANDLE session = Session();
        const uint8_t mode = in_.Byte();
        const cardsim::KeyPair& donor = DonorKeyFor(mode);
        const ByteVector id = in_.Bytes(4);
        ObjectTemplate t;
        if (mode & 2) {
            t = PrivateKeyToImport(donor, id, "Imported key");
        } else {
            t.Class(CKO_PUBLIC_KEY)
                .ULong(CKA_KEY_TYPE, CKK_RSA)
                .Bool(CKA_TOKEN, true)
                .Bool(CKA_VERIFY, true)
                .Text(CKA_LABEL, "Imported public key")
                .Bytes(CKA_ID, id)
                .Bytes(CKA_MODULUS, donor.Component(cardsim::keytag::kModulus))
                .Bytes(CKA_PUBLIC_EXPONENT, donor.Component(cardsim::keytag::kPublicExponent));
        }
        std::vector<CK_ATTRIBUTE> attributes(t.data(), t.data() + t.size());
        if (mode & 4) attributes.erase(attributes.begin() + (mode >> 3) % attributes.size());
        CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
        if (WroteKeys(C_CreateObject(session, attributes.data(), attributes.size(), &created))) {
            Known(session, {created});
        }
    }

    void Unsupported(uint8_t which) {
        const CK_SESSION_HANDLE session = Session();
        CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
        CK_ULONG length = 0;
        CK_BYTE byte = 0;
        switch (which % 6) {
            case 0:
                C_InitToken(p_->slot, nullptr, 0, nullptr);
                break;
            case 1:
                C_InitPIN(session, nullptr, 0);
                break;
            case 2:
                C_EncryptInit(session, &mechanism, Object());
                break;
            case 3:
                C_DigestInit(session, &mechanism);
                break;
            case 4:
                C_GetObjectSize(session, Object(), &length);
                break;
            default:
                C_DecryptUpdate(session, &byte, 1, nullptr, &length);
                C_GetFunctionStatus(session);
                C_CancelFunction(session);
                break;
        }
    }

    // The second program works on a reader of its own that holds the same card.
    void SwitchProgram(uint8_t which) {
        p_ = &programs_[which & 1];
        if (p_ != &programs_[0] && TheRig().CardIn(kOtherReader) == nullptr) {
            TheRig().Insert(kOtherReader, card_);
        }
    }

    void ChangeCard(uint8_t mode) {
        switch (mode % 4) {
            case 0:
                if (TheRig().CardIn(p_->reader)) TheRig().Remove(p_->reader);
                break;
            case 1:
                if (!TheRig().CardIn(p_->reader)) TheRig().Insert(p_->reader, card_);
                break;
            case 2:
                // Between the next calls or inside one.
                if (auto card = TheRig().CardIn(p_->reader)) {
                    card->PullDuringExchange(in_.Byte() % 12 + 1);
                }
                break;
            default: {
                // Another card in the place of this one, in every reader that held it.
                const std::shared_ptr<cardsim::Card> before = card_;
                card_ = MakeCard(in_.Byte());
                for (const char* reader : {FuzzRig::kReader, kOtherReader}) {
                    if (TheRig().CardIn(reader) != before && reader != p_->reader) continue;
                    if (TheRig().CardIn(reader)) TheRig().Remove(reader);
                    TheRig().Insert(reader, card_);
                }
                break;
            }
        }
    }

    void FinalizeOrInitialize(uint8_t mode) {
        if (mode % 3 != 2) C_Finalize(nullptr);
        if (mode % 3 == 1) return;
        CK_C_INITIALIZE_ARGS args{};
        args.flags = CKF_OS_LOCKING_OK;
        if (C_Initialize(mode & 4 ? &args : nullptr) != CKR_OK) return;
        CK_SLOT_ID slots[2] = {programs_[0].slot, programs_[1].slot};
        FindSlots(slots);
        for (int i = 0; i < 2; ++i) programs_[i].slot = slots[i];
    }

    void Poll(CK_FLAGS flags, bool nullSlot = false) {
        if (polls_ >= kPollsPerInput) return;
        ++polls_;
        CK_SLOT_ID slot = 0;
        C_WaitForSlotEvent(flags, nullSlot ? nullptr : &slot, nullptr);
    }

    // The next exchange with this program's card (the n-th) finds the card gone: a slot-event
    // poll sees it leave, and a second thread makes a call while the first is inside its
    // exchange. The poll runs on the thread of the exchange, so that the slot is free for it as
    // it is while a call works between two exchanges; the second call is on another slot, a
    // made-up session, or the session the input names. None of them may come back before the
    // call inside has left.
    void ArmCallBeside() {
        const size_t exchange = in_.Byte() % 8 + 1;
        const uint8_t which = in_.Byte() % 3;
        const CK_SESSION_HANDLE session = Session();
        const char* reader = p_->reader;
        const CK_SLOT_ID other = programs_[p_ == &programs_[0] ? 1 : 0].slot;
        // The poll that follows the card from here on, as a client's event loop does.
        Poll(CKF_DONT_BLOCK);
        TheRig().BeforeTransmit(reader, exchange, [this, reader, which, session, other] {
            CallBeside(reader, which, session, other);
        });
    }

    struct Beside {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
    };

    void CallBeside(const char* reader, uint8_t which, CK_SESSION_HANDLE session,
                    CK_SLOT_ID other) {
        // One call beside at a time: the other program's card may be armed as well, and the
        // call beside (or the same call) can reach it.
        if (besideStarted_.exchange(true)) return;
        TheRig().Remove(reader);
        CK_SLOT_ID event = 0;
        C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr);
        auto beside = std::make_shared<Beside>();
        beside_ = std::thread([beside, which, session, other] {
            CK_SESSION_INFO info{};
            CK_TOKEN_INFO token{};
            if (which == 0) C_GetSessionInfo(session, nullptr);
            if (which == 1) C_GetTokenInfo(other, &token);
            if (which == 2) C_GetSessionInfo(session, &info);
            std::lock_guard lock(beside->mutex);
            beside->done = true;
            beside->returned.notify_all();
        });
        std::unique_lock lock(beside->mutex);
        if (beside->returned.wait_for(lock, kBesideGrace, [&] { return beside->done; })) {
            Broken("a call came back while another call was inside");
        }
    }

    void JoinBeside() {
        if (beside_.joinable()) beside_.join();
        besideStarted_ = false;
    }

    // A session this program opened, or a made-up handle.
    CK_SESSION_HANDLE Session() { return Pick(p_->sessions); }
    CK_OBJECT_HANDLE Object() { return Pick(p_->objects); }
    CK_ULONG Pick(const std::vector<CK_ULONG>& known) {
        const uint8_t choice = in_.Byte();
        if (choice < 0xF0 && !known.empty()) return known[choice % known.size()];
        if (choice == 0xFF) return in_.ULong();
        return choice & 0x0F;
    }

    CK_MECHANISM Mechanism() {
        const uint8_t choice = in_.Byte();
        CK_MECHANISM m{kMechanisms[choice % std::size(kMechanisms)], nullptr, 0};
        if (choice & 0x80) {
            // A parameter where none belongs.
            values_.push_back(in_.Bytes(8));
            m.pParameter = values_.back().data();
            m.ulParameterLen = values_.back().size();
        }
        if ((choice & 0x70) == 0x70) m.mechanism = in_.ULong();
        return m;
    }

    // Up to seven attributes of types known and unknown, with values that fit them or not.
    std::vector<CK_ATTRIBUTE> Template() {
        std::vector<CK_ATTRIBUTE> t(in_.Byte() % 8);
        for (CK_ATTRIBUTE& a : t) {
            const uint8_t type = in_.Byte();
            a.type = type < 0xF0 ? kTypes[type % std::size(kTypes)] : in_.ULong();
            const uint8_t mode = in_.Byte() % 5;
            ByteVector value;
            if (mode == 1) value = {static_cast<unsigned char>(in_.Byte() & 1)};
            if (mode == 2) {
                const CK_ULONG number = in_.Byte() % 8;
                value.resize(sizeof number);
                std::memcpy(value.data(), &number, sizeof number);
            }
            if (mode >= 3) value = in_.Bytes(mode == 4 ? 255 : 24);
            values_.push_back(std::move(value));
            a.pValue = values_.back().empty() ? nullptr : values_.back().data();
            // A null value with a length, or the value's own length.
            a.ulValueLen = mode == 0 ? in_.Byte() : values_.back().size();
        }
        return t;
    }

    // Reads a template's lengths, then its values into buffers that fit, fall one byte short
    // or are missing; then what the handle names, against what it named before.
    void GetAttributes() {
        const CK_SESSION_HANDLE session = Session();
        const CK_OBJECT_HANDLE object = Object();
        std::vector<CK_ATTRIBUTE> t(in_.Byte() % 6 + 1);
        for (CK_ATTRIBUTE& a : t) {
            const uint8_t type = in_.Byte();
            a = {type < 0xF0 ? kTypes[type % std::size(kTypes)] : in_.ULong(), nullptr, 0};
        }
        C_GetAttributeValue(session, object, t.data(), t.size());
        std::deque<std::vector<CK_BYTE>> buffers;
        for (CK_ATTRIBUTE& a : t) {
            if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION || a.ulValueLen > 8192) {
                a.ulValueLen = 0;
                continue;
            }
            const uint8_t fit = in_.Byte() % 4;
            if (fit == 3) continue;  // stays null with its length
            CK_ULONG length = a.ulValueLen;
            if (fit == 1 && length > 0) --length;
            if (fit == 2) length += 2;
            buffers.emplace_back(length);
            a.pValue = length ? buffers.back().data() : nullptr;
            a.ulValueLen = length;
        }
        C_GetAttributeValue(session, object, t.data(), t.size());
        Observe(session, object);
    }

    Input& in_;
    std::shared_ptr<cardsim::Card> card_;
    Program programs_[2];
    Program* p_ = &programs_[0];
    std::deque<ByteVector> values_;
    // Across both programs: handles are never given twice in a process.
    std::map<CK_OBJECT_HANDLE, Identity> identities_;
    std::set<CK_OBJECT_HANDLE> destroyed_;
    std::set<CK_OBJECT_HANDLE> unchecked_;
    std::map<CK_SESSION_HANDLE, Signing> signing_;
    unsigned changes_ = 0;
    int polls_ = 0;
    std::thread beside_;
    std::atomic<bool> besideStarted_{false};
};

// The national-eID cards' deployment, written into this process's lock directory unless the
// environment names one; before the module's start-up, which reads it.
void UseTestDeployment() {
    if (std::getenv("VORKZEW_DEPLOYMENT_FILE") != nullptr) return;
    const char* dir = std::getenv("VORKZEW_LOCK_DIR");
    const std::string path =
        (std::filesystem::path(dir ? dir : "/tmp") / "qarn-deployment.der").string();
    if (testdeployment::WriteDeploymentFile(testdeployment::MakeTestDeployment(), path)) {
        setenv("VORKZEW_DEPLOYMENT_FILE", path.c_str(), 1);
    }
}

// Each fuzzing process takes the card lock in a lock directory of its own, made before the
// module's lock is built: the workers of one run, and every other program of the machine that
// uses the module, would otherwise share the lock files, and a call of one would wait out
// another's work as if it hung. The directory is named after the process; those of processes
// that have ended (fork-mode workers end without exit handlers) go when the next one starts.
constexpr const char* kLockDirPrefix = "vorkzew-fuzz-";

__attribute__((constructor(101))) void UseOwnLockDirectory() {
    namespace fs = std::filesystem;
    std::error_code ignored;
    const fs::path temp = fs::temp_directory_path(ignored);
    const std::string prefix = kLockDirPrefix;
    for (const auto& entry : fs::directory_iterator(temp, ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(prefix, 0) != 0) continue;
        const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
        if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            fs::remove_all(entry.path(), ignored);
        }
    }
    static const fs::path dir = temp / (prefix + std::to_string(getpid()));
    if (!fs::create_directory(dir, ignored) && !fs::is_directory(dir, ignored)) return;
    setenv("VORKZEW_LOCK_DIR", dir.c_str(), 1);
    std::atexit([] {
        std::error_code error;
        fs::remove_all(dir, error);
    });
    UseTestDeployment();
}

// The first program's slot and the second's, in the order their readers were plugged in; false
// (and the slots unchanged) when the module does not list them.
bool FindSlots(CK_SLOT_ID (&slots)[2]) {
    CK_SLOT_ID listed[2] = {};
    CK_ULONG count = 2;
    if (C_GetSlotList(CK_FALSE, listed, &count) != CKR_OK || count != 2) return false;
    std::copy(std::begin(listed), std::end(listed), slots);
    return true;
}

struct Module {
    Module() {
        rig.rig.AddReader(kOtherReader);
        if (C_Initialize(nullptr) != CKR_OK || !FindSlots(slots)) std::abort();
    }
    FuzzRig rig;
    CK_SLOT_ID slots[2] = {};
};

Module& TheModule() {
    static Module module;
    return module;
}

cardsim::PcscRig& TheRig() { return TheModule().rig.rig; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Module& module = TheModule();
    std::shared_ptr<cardsim::Card> card = MakeCard(0);
    TheRig().Insert(FuzzRig::kReader, card);

    Input in(data, size);
    {
        Run run(in, module.slots, std::move(card));
        // A bounded number of calls, so that no input runs long.
        for (int calls = 0; calls < 64 && !in.Empty(); ++calls) run.Step();
        run.SignWithKnownKeys();
    }

    // The module as the next input expects it: initialised, no session, no card.
    if (C_Initialize(nullptr) == CKR_OK) FindSlots(module.slots);
    for (const CK_SLOT_ID id : module.slots) {
        C_CloseAllSessions(id);
        if (CSlot* slot = g_slotManager->GetSlot(id)) slot->Disconnect(true);
    }
    for (const char* reader : {FuzzRig::kReader, kOtherReader}) {
        if (TheRig().CardIn(reader)) TheRig().Remove(reader);
    }
    return 0;
}
