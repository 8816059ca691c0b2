#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QString>

namespace ZirovaBlockchain {

class BlockHeader
{
public:
    // {"previousHash", "merkleRoot", "timestamp", "blockNumber", "validatorId",
    //  "validatorSignature", "version", "transactionCount"}
    QJsonObject toJson() const;
    // Compact JSON of toJson() without "validatorSignature" (UTF-8): what the validator signs
    // and what the block hash covers, so a signature never changes the hash.
    QByteArray signingPayload() const;
    // Lowercase SHA-256 hex of signingPayload().
    QString calculateHash() const;

    // Reads the form toJson writes. A missing or mistyped member gives a default header and
    // *ok = false; only "validatorSignature" may be absent (an unsigned header).
    static BlockHeader fromJson(const QJsonObject& json, bool* ok = nullptr);

    QString previousHash;
    QString merkleRoot;
    QDateTime timestamp;
    quint64 blockNumber = 0;
    QString validatorId;
    QString validatorSignature;
    int version = 1;
    int transactionCount = 0;
};

} // namespace ZirovaBlockchain
