#pragma once

namespace cardsim {

class CommandTable;
struct CardFile;
enum class FciStyle;

// The card's command families; each registers its handlers by class and instruction byte.
// SELECT, READ BINARY, UPDATE BINARY, CREATE FILE.
void RegisterFileCommands(CommandTable& table);
// VERIFY, CHANGE PIN, UNBLOCK PIN, GET CHALLENGE.
void RegisterSecurityCommands(CommandTable& table);
// PUT KEY COMPONENT, GENERATE KEY PAIR, ACTIVATE, ERASE KEY, READ PUBLIC KEY, LOAD BLOCK, SIGN,
// VERIFY SIGNATURE, DECRYPT: the key store of Card::Keys(), one key pair per reference.
void RegisterKeyCommands(CommandTable& table);

}  // namespace cardsim
