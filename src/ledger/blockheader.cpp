/*
 * Turns a block header into JSON and back, and derives from that JSON the bytes that are signed
 * and hashed. toJson feeds signingPayload, and signingPayload feeds calculateHash, so renaming a
 * member or changing how a value is written in toJson changes block hashes and stops existing
 * signatures from matching. fromJson reads the same members back and gives either a fully checked
 * header or a default one.
 */
#include "ledger/blockheader.h"

#include "core/timestamp.h"
#include "ledger/jsonfields.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <limits>

namespace ZirovaBlockchain {

QJsonObject BlockHeader::toJson() const
{
    QJsonObject json;
    // QJsonObject keeps its members sorted by key, so the order of these inserts has no effect on
    // the hashed text.
    json.insert(QStringLiteral("previousHash"), previousHash);
    json.insert(QStringLiteral("merkleRoot"), merkleRoot);
    json.insert(QStringLiteral("timestamp"), Zirova::Timestamp::toStringCanonical(timestamp));
    // An integer, not a double, so the hashed text never shows an exponent or loses digits.
    json.insert(QStringLiteral("blockNumber"), QJsonValue(static_cast<qint64>(blockNumber)));
    json.insert(QStringLiteral("validatorId"), validatorId);
    json.insert(QStringLiteral("validatorSignature"), validatorSignature);
    json.insert(QStringLiteral("version"), version);
    json.insert(QStringLiteral("transactionCount"), transactionCount);
    return json;
}

QByteArray BlockHeader::signingPayload() const
{
    QJsonObject json = toJson();
    json.remove(QStringLiteral("validatorSignature"));
    return QJsonDocument(json).toJson(QJsonDocument::Compact);
}

QString BlockHeader::calculateHash() const
{
    return QString::fromLatin1(
        QCryptographicHash::hash(signingPayload(), QCryptographicHash::Sha256).toHex());
}

BlockHeader BlockHeader::fromJson(const QJsonObject& json, bool* ok)
{
    BlockHeader header;
    QString timestampText;
    // Integers are read into 64-bit locals first, so the range checks run before any narrowing. A
    // version of 2147483648 is refused here instead of turning negative in the int field.
    qint64 blockNumber = -1;
    qint64 version = 0;
    qint64 transactionCount = -1;
    constexpr qint64 intMax = std::numeric_limits<int>::max();
    bool complete = JsonFields::readString(json, QStringLiteral("previousHash"), &header.previousHash)
        && JsonFields::readString(json, QStringLiteral("merkleRoot"), &header.merkleRoot)
        && JsonFields::readString(json, QStringLiteral("timestamp"), &timestampText)
        && JsonFields::readInteger(json, QStringLiteral("blockNumber"), &blockNumber) && blockNumber >= 0
        && JsonFields::readString(json, QStringLiteral("validatorId"), &header.validatorId)
        && JsonFields::readOptionalString(
            json, QStringLiteral("validatorSignature"), &header.validatorSignature)
        && JsonFields::readInteger(json, QStringLiteral("version"), &version) && version >= 0
        && version <= intMax
        && JsonFields::readInteger(json, QStringLiteral("transactionCount"), &transactionCount)
        && transactionCount >= 0 && transactionCount <= intMax;
    // The chain above stops at the first bad member, so the timestamp text is parsed only once it
    // is known to have been read. Text that gives no valid time fails the header like a missing
    // member.
    if (complete) {
        header.timestamp = Zirova::Timestamp::fromStringCanonical(timestampText);
        complete = header.timestamp.isValid();
    }
    if (ok) {
        *ok = complete;
    }
    if (!complete) {
        // A fresh header, because the members read before the failure are already filled in.
        return BlockHeader();
    }
    header.blockNumber = static_cast<quint64>(blockNumber);
    header.version = static_cast<int>(version);
    header.transactionCount = static_cast<int>(transactionCount);
    return header;
}

} // namespace ZirovaBlockchain
