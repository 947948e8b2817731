/*
 * Puts a simulated card into one reader, opens a slot on it and a plain channel on the slot, and
 * gives the card's command log back as hex text for comparison. The channel works on a raw pointer
 * to the slot, so it is dropped before the slot, both between cards and on destruction. InsertCard
 * also leads from one card to the next, which lets a test call Start repeatedly.
 */
#include "ChannelOnCard.h"

#include "pkcs11/ModuleState.h"
#include "platform/Pcsc.h"
#include "support/Hex.h"

ChannelOnCard::ChannelOnCard() {
    rig.AddReader(kReader);
    Pcsc().EstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
    g_hSCardContext = context_;
}

ChannelOnCard::~ChannelOnCard() {
    channel.reset();
    slot.reset();
    g_hSCardContext = 0;
    Pcsc().ReleaseContext(context_);
}

void ChannelOnCard::Start(cardsim::Profile profile) {
    InsertCard(std::move(profile));
    channel = std::make_unique<CComm_Plain>(slot.get());
    Forget();
}

void ChannelOnCard::InsertCard(cardsim::Profile profile) {
    channel.reset();
    slot.reset();
    // Only a card from an earlier call is taken out; the first call finds the reader empty.
    if (card) rig.Remove(kReader);
    card = profile.Build();
    rig.Insert(kReader, card);
    slot = std::make_unique<CSlot>(kReader, 1);
}

std::vector<std::string> ChannelOnCard::Commands(bool withGetResponse) const {
    std::vector<std::string> out;
    for (const ByteVector& command : card->CommandsReceived()) {
        if (!withGetResponse && command.size() >= 2 && command[0] == 0x00 && command[1] == 0xC0) {
            continue;
        }
        out.push_back(ToHex(command));
    }
    return out;
}

void ChannelOnCard::Forget() const { card->ClearLog(); }

ByteVector Counting(size_t n, unsigned char first) {
    ByteVector v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned char>(first + i);
    return v;
}

cardsim::CommandMatch Ins(unsigned char ins) {
    cardsim::CommandMatch match;
    match.ins = ins;
    return match;
}

cardsim::CommandMatch ClaIns(unsigned char cla, unsigned char ins,
                             std::optional<unsigned char> p1) {
    cardsim::CommandMatch match = Ins(ins);
    match.cla = cla;
    match.p1 = p1;
    return match;
}
