#pragma once

#include "channel/ByteVector.h"

class CQarnDeployment;
struct QarnTerminalIdentity;

// The module's own card-type table as one BER TokenTypesConfig, its six card types in the order
// the module has always carried them. The three national-eID types carry the channel parameters
// that the deployment supplies for them, and none when it has nothing for them.
SecureBytes BuiltInTokenTypesTable(const CQarnDeployment& deployment);

// The DER channel parameters of a national-eID card type: the deployment's identity around the
// card's fixed key references. macLen 0 leaves the MAC length out (the channel then uses 4).
SecureBytes QarnChannelParams(const QarnTerminalIdentity& identity, int macLen);
