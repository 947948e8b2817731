// The card's key commands over its key store: one key pair per key reference (P2), kept for the
// key file EF 01kk in the DF "ICC.Crypto". Private-key operations and key writing need the user
// PIN verified in this card session.
#include "cardsim/Card.h"
#include "cardsim/Commands.h"
#include "cardsim/KeyCommandParts.h"
#include "cardsim/Random.h"

namespace cardsim {

namespace {

constexpr unsigned char kIns_Activate = 0x44;
constexpr unsigned char kIns_ReadPublicKey = 0x56;
constexpr unsigned char kIns_LoadBlock = 0x58;
constexpr unsigned char kIns_Sign = 0x5A;
constexpr unsigned char kIns_VerifySignature = 0x5E;
constexpr unsigned char kIns_Decrypt = 0x74;
constexpr unsigned char kReadPublicKeyP1 = 0x80;
// GENERATE KEY PAIR data: 80 02 bits, 82 len exponent.
constexpr unsigned char kTagModulusBits = 0x80;
constexpr unsigned char kTagExponent = 0x82;
constexpr size_t kMaxExponentBytes = 8;

// P2 alone picks the key; the second field is 0 for every command here.
KeyId IdOf(const Apdu& apdu) { return KeyId{apdu.p2, 0}; }

// Tag, DER length (one byte below 128, 81 n, 82 n n), value: exactly the data.
bool ParseComponent(const ByteVector& d, unsigned char& tag, ByteVector& value) {
    // The tag and first length byte must exist before they are read. A false return may leave tag
    // already set, so callers must not use it then.
    if (d.size() < 2) return false;
    tag = d[0];
    size_t length = d[1];
    size_t at = 2;
    // The low seven bits give the number of length bytes. For 82 01 00 the count is 2, the length
    // becomes 256 and the value starts at offset 4, so the data must be exactly 260 bytes. The
    // size check keeps the loop from reading past the end.
    if (d[1] == 0x81 || d[1] == 0x82) {
        const size_t count = d[1] & 0x7F;
        if (d.size() < 2 + count) return false;
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | d[2 + i];
        at += count;
    } else if (d[1] & 0x80) {
        // Other first bytes with the top bit set, such as 80 or 83, are refused.
        return false;
    }
    if (d.size() != at + length || length == 0) return false;
    value.assign(d.begin() + static_cast<long>(at), d.end());
    return true;
}

// 90 50 (public part) or 90 52 (private part), P1 the key's uses, P2 the key reference.
Response PutKeyComponent(Card& card, const Apdu& apdu) {
    // P1 may carry only use bits. Zero passes and adds no use to the key.
    if (apdu.p1 & ~kAllUses) return Response::Status(sw::kWrongP1P2);
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    unsigned char tag = 0;
    SecureBytes value;
    if (!ParseComponent(apdu.data, tag, value.get())) return Response::Status(sw::kWrongData);
    if (!TagFitsPart(apdu.ins == kIns_PutPrivateComponent, tag)) {
        return Response::Status(sw::kWrongData);
    }
    // The store is touched only after every check has passed, so a refused command changes no key.
    KeyPair& key = card.Keys().At(IdOf(apdu));
    key.Put(tag, value.get());
    // A key arrives in several commands, one component each, so the uses add up rather than
    // replace each other.
    key.uses = static_cast<unsigned char>(key.uses | apdu.p1);
    return Response::Ok();
}

// Takes the size and exponent from the data and makes the pair on the card. For 80 02 08 00 82 03
// 01 00 01 the size is 0x0800 = 2048 bits, the exponent has 3 bytes and the whole data 6 + 3 = 9.
Response GenerateKeyPair(Card& card, const Apdu& apdu) {
    if (apdu.p1 & ~kAllUses) return Response::Status(sw::kWrongP1P2);
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    const ByteVector& d = apdu.data;
    // The minimum of 7 is tested first, so d[0] to d[5] exist when they are read and the exponent
    // has at least one byte.
    if (d.size() < 7 || d[0] != kTagModulusBits || d[1] != 2 || d[4] != kTagExponent ||
        d.size() != 6 + static_cast<size_t>(d[5])) {
        return Response::Status(sw::kWrongData);
    }
    const unsigned bits = static_cast<unsigned>((d[2] << 8) | d[3]);
    const ByteVector exponent(d.begin() + 6, d.end());
    if ((bits != 1024 && bits != 2048) || !IsUsableExponent(exponent)) {
        return Response::Status(sw::kWrongData);
    }
    GenerateInto(card, IdOf(apdu), bits, exponent, apdu.p1);
    return Response::Ok();
}

// Activates the current EF; a file that was deactivated is answered with the warning 6283.
Response Activate(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    // Works on the file an earlier command made current; the key store is not consulted.
    CardFile& file = card.Files().Current();
    if (file.isDf) return Response::Status(sw::kNoCurrentEf);
    if (!file.deactivated) return Response::Ok();
    // The flag is cleared although the answer is a warning, so a second ACTIVATE of the same file
    // gets 9000.
    file.deactivated = false;
    return Response::Status(sw::kFileDeactivated);
}

// 90 54 P1 kk 00: the key pair goes, and its key file is deactivated again.
Response EraseKey(Card& card, const Apdu& apdu) {
    // At least one use bit is required, but which one makes no difference: the pair is erased as a
    // whole.
    if (apdu.p1 == 0 || (apdu.p1 & ~kAllUses)) return Response::Status(sw::kWrongP1P2);
    if (!card.Pin().verified) return Response::Status(sw::kSecurityNotSatisfied);
    if (!card.Keys().Erase(IdOf(apdu))) return Response::Status(sw::kReferenceNotFound);
    // Reached only when a pair was really erased. A missing key file is no error, since the key
    // itself is already gone.
    if (CardFile* file = FindKeyFile(card.Files(), KeyFileId(apdu.p2))) file->deactivated = true;
    return Response::Ok();
}

// 90 56 80 kk 01 tag: the public exponent (12) or the modulus (14) as it is stored.
Response ReadPublicKey(Card& card, const Apdu& apdu) {
    if (apdu.p1 != kReadPublicKeyP1) return Response::Status(sw::kWrongP1P2);
    if (apdu.data.size() != 1) return Response::Status(sw::kWrongLength);
    // Private component tags are turned away before the key is looked up. No PIN is asked for, as
    // only public parts can pass.
    if (!IsPublicComponent(apdu.data[0])) return Response::Status(sw::kWrongData);
    const KeyPair* key = card.Keys().Find(IdOf(apdu));
    // A missing key and a key without this component get the same answer.
    if (!key || key->Component(apdu.data[0]).empty()) {
        return Response::Status(sw::kReferenceNotFound);
    }
    return Response::Ok(key->Component(apdu.data[0]));
}

// First half of a two-command exchange: the block waits in the key store until SIGN or VERIFY
// SIGNATURE uses it. Neither the PIN nor a key is checked at this point.
Response LoadBlock(Card& card, const Apdu& apdu) {
    if (apdu.p1 != 0 || apdu.p2 != 0) return Response::Status(sw::kWrongP1P2);
    if (apdu.data.empty()) return Response::Status(sw::kWrongLength);
    card.Keys().LoadBlock(apdu.data);
    return Response::Ok();
}

// 90 5A 80 kk Le: raw RSA of the loaded block with the private key.
Response Sign(Card& card, const Apdu& apdu) {
    if (apdu.p1 != keyuse::kSigning) return Response::Status(sw::kWrongP1P2);
    if (!apdu.data.empty()) return Response::Status(sw::kWrongLength);
    uint16_t status = sw::kOk;
    const KeyPair* key = PrivateKeyFor(card, IdOf(apdu), keyuse::kSigning, status);
    if (!key) return Response::Status(status);
    if (card.Keys().LoadedBlock().empty()) return Response::Status(sw::kConditionsNotSatisfied);
    const size_t k = key->ModulusBytes();
    if (apdu.le && *apdu.le != k) {
        // The low status byte tells the right length: 128 gives 80 and 256 gives 00. The block is
        // still loaded here, so the command can be repeated with the correct Le without loading
        // again.
        return Response::Status(static_cast<uint16_t>(sw::kWrongLe | (k & 0xFF)));
    }
    auto signature = key->PrivateOperation(card.Keys().LoadedBlock());
    // One loaded block serves one signature, and it is dropped even when the operation failed.
    // This has to come after PrivateOperation, which reads the block.
    card.Keys().ForgetBlock();
    if (!signature) return Response::Status(sw::kWrongData);
    return Response::Ok(std::move(*signature));
}

// 90 5E 80 kk, data the signature: 9000 when it opens to the loaded block, 6300 otherwise.
Response VerifySignature(Card& card, const Apdu& apdu) {
    if (apdu.p1 != keyuse::kSigning) return Response::Status(sw::kWrongP1P2);
    if (apdu.data.empty()) return Response::Status(sw::kWrongLength);
    const KeyPair* key = card.Keys().Find(IdOf(apdu));
    if (!key || !key->HasPublicPart()) return Response::Status(sw::kReferenceNotFound);
    // A copy, because the stored block is forgotten before the comparison below. The earlier error
    // returns leave the block loaded.
    const ByteVector block = card.Keys().LoadedBlock();
    if (block.empty()) return Response::Status(sw::kConditionsNotSatisfied);
    card.Keys().ForgetBlock();
    const auto opened = key->PublicOperation(apdu.data);
    // A failed operation and a mismatch both answer 6300; the opened block must equal the loaded
    // one in length and in every byte.
    if (!opened || *opened != block) return Response::Status(sw::kNoInformation);
    return Response::Ok();
}

// 90 74 40 kk, data the cryptogram: the decrypted block, or its message, by the card's setting.
Response Decrypt(Card& card, const Apdu& apdu) {
    if (apdu.p1 != keyuse::kDecryption) return Response::Status(sw::kWrongP1P2);
    if (apdu.data.empty()) return Response::Status(sw::kWrongLength);
    uint16_t status = sw::kOk;
    const KeyPair* key = PrivateKeyFor(card, IdOf(apdu), keyuse::kDecryption, status);
    if (!key) return Response::Status(status);
    // The input comes straight from the command data; the loaded block plays no part and stays as
    // it is.
    auto block = key->PrivateOperation(apdu.data);
    if (!block) return Response::Status(sw::kWrongData);
    SecureBytes whole(std::move(*block));
    if (card.Settings().decryptAnswer == DecryptAnswer::kWholeBlock) {
        return Response::Ok(whole.get());
    }
    // Under the other setting the padding is removed on the card. A block that cannot be unpadded
    // gets the same status as a failed private operation.
    auto message = UnpadEncryptionBlock(whole.get());
    if (!message) return Response::Status(sw::kWrongData);
    return Response::Ok(std::move(*message));
}

}  // namespace

// The directory is searched by name through the whole tree, so the result does not depend on the
// current file.
CardFile* FindKeyFile(FileSystem& files, uint16_t fid) {
    CardFile* keys = files.FindByName(kKeyDirectoryName);
    return keys ? files.FindChild(*keys, fid) : nullptr;
}

bool TagFitsPart(bool privatePart, unsigned char tag) {
    return privatePart ? IsPrivateComponent(tag) : IsPublicComponent(tag);
}

bool IsUsableExponent(const ByteVector& exponent) {
    // An RSA public exponent is odd and above 1.
    return !exponent.empty() && exponent.size() <= kMaxExponentBytes && (exponent.back() & 1) &&
           !(exponent.size() == 1 && exponent[0] == 1);
}

// Checks nothing itself: the caller must have tested the PIN, the size and the exponent. Unlike
// writing components, this replaces the key's uses instead of adding to them.
void GenerateInto(Card& card, KeyId id, unsigned bits, const ByteVector& exponent,
                  unsigned char uses) {
    KeyPair& key = card.Keys().At(id);
    key.Generate(bits, exponent, Rng());
    key.uses = uses;
}

// The PIN comes first, so without it the answer is the same whether or not the key exists.
// Existence is tested before the permitted use, which needs a key to ask.
const KeyPair* PrivateKeyFor(Card& card, KeyId id, unsigned char use, uint16_t& status) {
    status = sw::kOk;
    if (!card.Pin().verified) {
        status = sw::kSecurityNotSatisfied;
        return nullptr;
    }
    const KeyPair* key = card.Keys().Find(id);
    if (!key || !key->HasPrivatePart()) {
        status = sw::kReferenceNotFound;
        return nullptr;
    }
    if (!key->Allows(use)) {
        status = sw::kConditionsNotSatisfied;
        return nullptr;
    }
    return key;
}

// Both component instructions share one handler, which tells the private from the public part by
// the instruction byte.
void RegisterKeyCommands(CommandTable& table) {
    table.Set(0x90, kIns_Activate, Activate);
    table.Set(0x90, kIns_PutPublicComponent, PutKeyComponent);
    table.Set(0x90, kIns_PutPrivateComponent, PutKeyComponent);
    table.Set(0x90, kIns_EraseKey, EraseKey);
    table.Set(0x90, kIns_ReadPublicKey, ReadPublicKey);
    table.Set(0x90, kIns_LoadBlock, LoadBlock);
    table.Set(0x90, kIns_Sign, Sign);
    table.Set(0x90, kIns_VerifySignature, VerifySignature);
    table.Set(0x90, kIns_Decrypt, Decrypt);
    table.Set(0x90, kIns_GenerateKeyPair, GenerateKeyPair);
}

}  // namespace cardsim
