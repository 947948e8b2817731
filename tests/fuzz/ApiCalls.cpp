// Sequences of module calls against a simulated card holding the sample objects, every argument
// taken from the input: handles known and made up, templates, lengths, null pointers and
// buffers one byte short. Whatever the calls, the module neither crashes, nor reads or writes
// past a buffer, nor hangs.
//
// Input: a list of calls, each one byte naming the call followed by the bytes its arguments
// take (see the Call enumeration); the input ends the list. Bytes below kRoutineBase name a
// single call; the last four name the routines a client goes through, so that a few bytes reach
// a logged-in session that knows the token's objects, and an object destroyed while an
// operation, a search or its directory file holds it.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "cardsim/Profile.h"
#include "cardsim/SampleObjects.h"
#include "fuzz/FuzzRig.h"
#include "pkcs11/Slot.h"
#include "pkcs11/SlotManager.h"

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

// The calls an input can make.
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

// The four routines, named by the bytes from kRoutineBase up (the bytes below it name the calls
// above, each byte modulo their count).
enum Routine : uint8_t {
    // Every object the session finds, taken into the known handles.
    kFindAll,
    // An object held by a running signature, verification, decryption or search, destroyed,
    // then the holder's next call.
    kDestroyWhileHeld,
    // A key pair the card generates, from templates that may ask for a session public key or
    // give a class of the other half.
    kGeneratePair,
    // A read/write session, the user logged in, and every object found.
    kUserSession,
};
constexpr uint8_t kRoutineBase = 252;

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

cardsim::PcscRig& TheRig();

class Run {
  public:
    Run(Input& in, CK_SLOT_ID slot) : in_(in), slot_(slot) {}

    void Step() {
        const uint8_t name = in_.Byte();
        if (name >= kRoutineBase) {
            RunRoutine(static_cast<Routine>(name - kRoutineBase));
            return;
        }
        switch (name % kCallCount) {
            case kOpenSession: {
                const uint8_t mode = in_.Byte();
                CK_FLAGS flags =
                    (mode & 1 ? CKF_SERIAL_SESSION : 0) | (mode & 2 ? CKF_RW_SESSION : 0);
                CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
                const CK_RV rv = C_OpenSession(mode & 4 ? slot_ + 1 : slot_, flags, nullptr,
                                               nullptr, mode & 8 ? nullptr : &session);
                if (rv == CKR_OK) sessions_.push_back(session);
                break;
            }
            case kCloseSession:
                C_CloseSession(Session());
                break;
            case kCloseAllSessions:
                C_CloseAllSessions(in_.Byte() & 1 ? slot_ : slot_ + 7);
                break;
            case kLogin: {
                const uint8_t mode = in_.Byte();
                const CK_USER_TYPE user = mode & 1 ? CKU_SO : (mode & 2 ? 7 : CKU_USER);
                ByteVector pin =
                    mode & 4 ? in_.Bytes(12)
                             : ByteVector(cardsim::kDefaultPin.begin(), cardsim::kDefaultPin.end());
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
                if (C_FindObjects(Session(), room ? found.data() : nullptr, room,
                                  nullCount ? nullptr : &count) == CKR_OK) {
                    for (CK_ULONG i = 0; i < count && i < room; ++i) objects_.push_back(found[i]);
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
                C_SetAttributeValue(Session(), Object(), t.data(), t.size());
                break;
            }
            case kCreate: {
                std::vector<CK_ATTRIBUTE> t = Template();
                CK_OBJECT_HANDLE created = CK_INVALID_HANDLE;
                const bool nullHandle = in_.Byte() % 16 == 0;
                if (C_CreateObject(Session(), t.data(), t.size(),
                                   nullHandle ? nullptr : &created) == CKR_OK) {
                    objects_.push_back(created);
                }
                break;
            }
            case kDestroy:
                C_DestroyObject(Session(), Object());
                break;
            case kSignInit:
            case kVerifyInit:
            case kDecryptInit: {
                CK_MECHANISM mechanism = Mechanism();
                const CK_SESSION_HANDLE session = Session();
                const CK_OBJECT_HANDLE key = Object();
                CK_MECHANISM* m = in_.Byte() % 16 == 0 ? nullptr : &mechanism;
                const uint8_t which = in_.Byte() % 3;
                if (which == 0) C_SignInit(session, m, key);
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
                                   : C_Sign(session, data.data(), data.size(), nullptr, &length);
                if (rv != CKR_OK || length > 4096) break;
                // The length asked for, one byte short or a little more.
                const uint8_t fit = in_.Byte() % 3;
                length = fit == 0 ? length : (fit == 1 ? (length ? length - 1 : 0) : length + 3);
                std::vector<CK_BYTE> out(length);
                if (decrypt) {
                    C_Decrypt(session, data.data(), data.size(), out.data(), &length);
                } else {
                    C_Sign(session, data.data(), data.size(), out.data(), &length);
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
                C_GetTokenInfo(slot_, &token);
                CK_ULONG count = in_.Byte() % 4;
                std::vector<CK_MECHANISM_TYPE> list(count);
                C_GetMechanismList(slot_, count ? list.data() : nullptr, &count);
                break;
            }
            case kPullCard:
                if (auto card = TheRig().CardIn(FuzzRig::kReader)) {
                    card->PullBeforeExchange(in_.Byte() % 6 + 1);
                }
                break;
            default:
                break;
        }
    }

  private:
    void RunRoutine(Routine routine) {
        switch (routine) {
            case kFindAll:
                FindAll(Session());
                break;
            case kDestroyWhileHeld:
                DestroyWhileHeld();
                break;
            case kGeneratePair:
                GeneratePair();
                break;
            case kUserSession: {
                CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
                if (C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                  &session) != CKR_OK) {
                    break;
                }
                sessions_.push_back(session);
                ByteVector pin(cardsim::kDefaultPin.begin(), cardsim::kDefaultPin.end());
                C_Login(session, CKU_USER, pin.data(), pin.size());
                FindAll(session);
                break;
            }
        }
    }

    void FindAll(CK_SESSION_HANDLE session) {
        if (C_FindObjectsInit(session, nullptr, 0) != CKR_OK) return;
        CK_OBJECT_HANDLE found[64];
        CK_ULONG count = 0;
        if (C_FindObjects(session, found, std::size(found), &count) == CKR_OK) {
            objects_.insert(objects_.end(), found, found + std::min<CK_ULONG>(count, 64));
        }
        C_FindObjectsFinal(session);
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
                C_SignInit(session, &mechanism, object);
                break;
            case 1:
                C_SignInit(session, &mechanism, object);
                C_SignUpdate(session, data.data(), data.size());
                break;
            case 2:
                // A signature computed and kept for the buffer of the next call.
                C_SignInit(session, &mechanism, object);
                C_Sign(session, data.data(), data.size(), nullptr, &length);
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
        C_DestroyObject(session, object);
        length = sizeof out;
        switch (holder) {
            case 0:
            case 2:
                C_Sign(session, data.data(), data.size(), out, &length);
                break;
            case 1:
                C_SignFinal(session, out, &length);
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
                C_SetAttributeValue(session, Object(), &relabel, 1);
                break;
            }
        }
    }

    void GeneratePair() {
        const CK_SESSION_HANDLE session = Session();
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
        if (C_GenerateKeyPair(session, &mechanism, pub.data(), pub.size(), priv.data(), priv.size(),
                              &pubHandle, &privHandle) == CKR_OK) {
            objects_.push_back(pubHandle);
            objects_.push_back(privHandle);
        }
    }

    // A session this run opened, or a made-up handle.
    CK_SESSION_HANDLE Session() { return Pick(sessions_); }
    CK_OBJECT_HANDLE Object() { return Pick(objects_); }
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
    // or are missing.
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
    }

    Input& in_;
    CK_SLOT_ID slot_;
    std::vector<CK_SESSION_HANDLE> sessions_;
    std::vector<CK_OBJECT_HANDLE> objects_;
    std::deque<ByteVector> values_;
};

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
}

struct Module {
    Module() {
        if (C_Initialize(nullptr) != CKR_OK) std::abort();
        CK_ULONG count = 1;
        if (C_GetSlotList(CK_FALSE, &slot, &count) != CKR_OK || count != 1) std::abort();
    }
    FuzzRig rig;
    CK_SLOT_ID slot = 0;
};

Module& TheModule() {
    static Module module;
    return module;
}

cardsim::PcscRig& TheRig() { return TheModule().rig.rig; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Module& module = TheModule();
    cardsim::Profile profile(cardsim::CardType::kTcVork3);
    cardsim::SampleObjects::AddTo(profile);
    profile.TokenInformation("Fuzzed token");
    TheRig().Insert(FuzzRig::kReader, profile.Build());

    Input in(data, size);
    Run run(in, module.slot);
    // A bounded number of calls, so that no input runs long.
    for (int calls = 0; calls < 64 && !in.Empty(); ++calls) run.Step();

    C_CloseAllSessions(module.slot);
    if (CSlot* slot = g_slotManager->GetSlot(module.slot)) slot->Disconnect(true);
    TheRig().Remove(FuzzRig::kReader);
    return 0;
}
