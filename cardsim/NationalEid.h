#pragma once

#include <cryptopp/rsa.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channel/ByteVector.h"

namespace testdeployment {
struct TerminalIdentity;
}

namespace cardsim {

class Card;
class CommandTable;
struct Apdu;
struct Response;

// What the terminal finds when it opens the card's answer to INTERNAL AUTHENTICATE. A card
// sends the smaller of its signature SIG and N.ICC - SIG, so which of the two the terminal
// meets depends on the random filler; the card can pick its filler so that one case occurs.
enum class InternalAuthAnswer {
    kSmaller,     // as it falls
    kSig,         // the answer opens to SIG
    kComplement,  // the answer opens to N.ICC - SIG
    kBroken,      // a hash that does not match, whichever way it is opened
};

// A fault the card builds into a protected answer. kRefuse: the card refuses the command's
// protection with 6988 and ends its session, as when the MAC does not match.
enum class AnswerTamper { kNone, kBadMac, kNoStatusObject, kRefuse };

// The card side of the national-eID secure channel, after CWA 14890-1: the card's certificate
// chain (EF 6020 the card CA's, EF 601F the card's own), GET CHIP INFO, the check of the
// terminal's CV certificates, internal and external authentication with the key exchange, and
// secure messaging of every command with the classes 0C and 9C; and the card's signing in the
// ISO form (MSE:SET for a signature key, PSO: COMPUTE DIGITAL SIGNATURE). Written from the
// description of the protocol with Crypto++ alone, apart from the module's own code.
class NationalEid {
  public:
    // The card of a national-eID card type of the test deployment ("Qarn", "TC-VORK4",
    // "TC-VORK430r"): the terminal identity it trusts and its own certificates and key.
    explicit NationalEid(const std::string& cardTypeName);
    ~NationalEid();
    NationalEid(const NationalEid&) = delete;
    NationalEid& operator=(const NationalEid&) = delete;

    // The terminal the card trusts.
    const testdeployment::TerminalIdentity& Terminal() const { return terminal_; }
    // The DER certificates the card keeps in EF 6020 and EF 601F.
    const ByteVector& CaCertificate() const { return caCertificate_; }
    const ByteVector& CardCertificate() const { return cardCertificate_; }
    // Another card key, certified by the card CA, in EF 601F of the card.
    void UseCardKey(Card& card, const CryptoPP::InvertibleRSAFunction& key);

    // Settings, changed between exchanges.
    InternalAuthAnswer internalAuthAnswer = InternalAuthAnswer::kSmaller;
    // MAC bytes in the object 8E of both directions: the MAC length of the card type.
    int macLength = 4;
    void TamperNextAnswer(AnswerTamper tamper) { TamperAnswer(1, tamper); }
    // The fault in the answer to the n-th protected command from now (1 is the next).
    void TamperAnswer(size_t n, AnswerTamper tamper) {
        tamper_ = tamper;
        tamperSkips_ = n > 0 ? n - 1 : 0;
    }

    bool SessionOpen() const { return sessionOpen_; }
    const ByteVector& Ssc() const { return ssc_; }
    // K.ICC followed by K.IFD of the last session opened, for tests that look for copies of
    // them in the module's memory.
    const ByteVector& KeyHalves() const { return keyHalves_.get(); }
    // The commands that arrived protected, as they read once unwrapped.
    std::vector<ByteVector> InnerCommands() const { return inner_; }
    void ClearInnerCommands();

    // The card's command handlers.
    Response GetChipInfo(Card& card, const Apdu& apdu);
    Response ManageSecurityEnvironment(Card& card, const Apdu& apdu);
    // PSO: VERIFY CERTIFICATE of the terminal's CV certificates, and COMPUTE DIGITAL SIGNATURE.
    Response VerifyCertificate(Card& card, const Apdu& apdu);
    Response ComputeSignature(Card& card, const Apdu& apdu);
    Response InternalAuthenticate(Card& card, const Apdu& apdu);
    Response ExternalAuthenticate(Card& card, const Apdu& apdu);
    Response Protected(Card& card, const Apdu& apdu);
    bool InsideSecureMessaging() const { return inside_; }
    // A plain command (GET RESPONSE and ENVELOPE aside) while a session is open ends the session
    // with its verification, and the card refuses it with 6988; nullopt for any other command.
    std::optional<Response> RefusePlain(Card& card, const Apdu& apdu);
    // A reset ends the session and the authentication under way.
    void Reset();

  private:
    enum class VerificationKey { kNone, kRoot, kTerminalCa };

    void EndSession();
    // Ends the session and the PIN verification made inside it.
    void EndSession(Card& card);
    void IncrementSsc();
    ByteVector Mac(const ByteVector& paddedData);

    const testdeployment::TerminalIdentity& terminal_;
    CryptoPP::InvertibleRSAFunction caKey_;
    CryptoPP::InvertibleRSAFunction cardKey_;
    ByteVector caCertificate_;
    ByteVector cardCertificate_;

    VerificationKey verificationKey_ = VerificationKey::kNone;
    bool terminalCaVerified_ = false;
    bool terminalVerified_ = false;
    bool authenticationSet_ = false;
    // The key reference of MSE:SET for a digital signature; 0 before any.
    unsigned char signingKey_ = 0;
    SecureBytes rndIfd_;
    SecureBytes kIcc_;
    bool sessionOpen_ = false;
    SecureBytes kEnc_;
    SecureBytes kMac_;
    SecureBytes keyHalves_;
    ByteVector ssc_;
    bool inside_ = false;
    AnswerTamper tamper_ = AnswerTamper::kNone;
    size_t tamperSkips_ = 0;
    std::vector<ByteVector> inner_;
};

// Makes a card of the named national-eID type speak the secure channel: the certificate files
// under the MF, the authentication commands, secure messaging, and the PIN commands bound to it.
void InstallNationalEid(Card& card, const std::string& cardTypeName);

}  // namespace cardsim
