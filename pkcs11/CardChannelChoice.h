#pragma once

#include <memory>

class CCardTokenType;
class CCommunicator;
class CSlot;

// The card channel a token context speaks through, chosen by the card type's communications
// type (1 the national-eID secure channel, 2 the VELTA channel, any other the plain one); the
// channel connects to the slot's card as it is built.
std::unique_ptr<CCommunicator> CreateCardChannel(const CCardTokenType& cardType, CSlot* slot);

// A channel for reading a card's public files outside any token context: the plain channel, and
// on a national-eID card the national-eID one, which sends plain as long as no PIN operation
// opens its secure channel and knows such a card's refusal of a plain command while another
// program's secure channel is open.
std::unique_ptr<CCommunicator> CreateReadingChannel(const CCardTokenType* cardType, CSlot* slot);

// Whether the card behind the channel is told the modulus length of a key pair it generates; a
// card that is not (the VELTA family) gives its keys a size of its own.
bool CardIsToldTheModulusLength(const CCommunicator& channel);

// Whether the card keeps the keys of one reference apart by use (the VELTA family: a key file
// per key part and use), so that each use of a reference is erased on its own.
bool CardKeepsAKeyPerUse(const CCommunicator& channel);

// The usage flags that erase whatever the card may hold under a reference for a key of this
// usage: every use on a card that keeps a key per use (a key of an earlier, wider usage may
// still be there), else the usage itself.
unsigned long UsageErasingTheReference(const CCommunicator& channel, unsigned long usage);
