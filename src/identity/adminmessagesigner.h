#pragma once

#include <QJsonObject>
#include <QString>

class GlobalIdentityManager;

// Signs a message an administrator sends to other nodes: "adminId" is added and then a
// "signature" by the signed-in user's identity key over the compact JSON of every other
// member, the form receivers check against the key the ledger holds for that id. Nothing may
// be added to the message after signing.
class AdminMessageSigner
{
public:
    // The signed message, or an empty object when there is nobody to sign for or no key.
    static QJsonObject sign(GlobalIdentityManager* identities, QJsonObject message, const QString& adminId);
};
