/*
 * Builds, reads, checks and writes ledger records. A record's id rests on one compact JSON text:
 * hashedText builds it and idOf hashes it, and the constructor and the checks go through the same
 * pair, so equal content gives an equal id. A caller can make the data's text once with dataText
 * and pass it to validationError and then toCompactJson, sparing the repeated serialising.
 * fromJson reads only the form; the id and the data rules are tested by validationError.
 */
#include "ledger/transaction.h"

#include "core/clock.h"
#include "core/opensslhandles.h"
#include "core/timestamp.h"
#include "ledger/compactjsontext.h"
#include "ledger/jsonfields.h"
#include "ledger/transactiondatarules.h"

#include <QCryptographicHash>
#include <QJsonDocument>

#include <limits>

namespace ZirovaBlockchain {

namespace {
// Queued signals, variants and the command queue find the record by its name.
[[maybe_unused]] const int s_transactionMetaTypesRegistered
    = (qRegisterMetaType<Transaction>(), qRegisterMetaType<QList<Transaction>>(), 0);
} // namespace

Transaction::Transaction(const QString& fromUserId, TransactionType type, const QJsonObject& data)
    : fromUserId(fromUserId)
    , transactionType(type)
    , data(data)
    , timestamp(Clock::system().nowUtc())
{
    // Must come after the members are set, since the id hashes them. The recipient is still empty
    // here, so whoever fills in toUserId or changes the data afterwards has to compute the id
    // again, or validationError refuses the record.
    transactionId = calculateTransactionId();
}

namespace {

QString idOf(const QByteArray& hashedText)
{
    // Every record read or received is hashed again to check its id; OpenSSL's digest uses the
    // processor's SHA instructions, several times faster than Qt's own on these short texts.
    QByteArray digest = ZirovaCrypto::OpenSsl::sha256(hashedText);
    // An empty digest means OpenSSL gave no result. Qt's SHA-256 yields the same bytes, so the id
    // does not depend on which of the two made it.
    if (digest.isEmpty()) {
        digest = QCryptographicHash::hash(hashedText, QCryptographicHash::Sha256);
    }
    return QString::fromLatin1(digest.toHex());
}

} // namespace

Transaction::DataText Transaction::dataText() const
{
    return DataText(this, JsonFields::compact(data));
}

QByteArray Transaction::compactData(const DataText& dataText) const
{
    // The address tells whether the text belongs here: a copy of the record lives elsewhere and
    // gets its text made anew. A change to the data of the same record is not noticed, so a
    // DataText has to be made again after one.
    return dataText.m_of == this ? dataText.m_text : JsonFields::compact(data);
}

QByteArray Transaction::hashedText(const DataText& dataText) const
{
    const QByteArray dataBytes = compactData(dataText);
    const QString time = Zirova::Timestamp::toStringCanonical(timestamp);
    // The members stand in key order, the order in which Qt writes a QJsonObject. This route and
    // the two fallbacks below must give the same bytes, otherwise the id of one record would
    // depend on the route taken.
    const QByteArray written = CompactJsonText(dataBytes.size() + 256)
                                   .json(QLatin1String("data"), dataBytes)
                                   .string(QLatin1String("from"), fromUserId)
                                   .string(QLatin1String("timestamp"), time)
                                   .string(QLatin1String("to"), toUserId)
                                   .integer(QLatin1String("type"), static_cast<int>(transactionType))
                                   .finish();
    if (!written.isEmpty()) {
        return written;
    }
    QJsonObject hashed;
    hashed.insert(QStringLiteral("from"), fromUserId);
    hashed.insert(QStringLiteral("to"), toUserId);
    hashed.insert(QStringLiteral("type"), static_cast<int>(transactionType));
    hashed.insert(QStringLiteral("timestamp"), time);
    // The data can go in front because "data" sorts before "from", "timestamp", "to" and "type". A
    // new hashed member whose key sorts before it would break this shortcut.
    const QByteArray text = JsonFields::compactWithFirstMember(QLatin1String("data"), dataBytes, hashed);
    if (!text.isEmpty()) {
        return text;
    }
    // The last resort puts the data in as an object and serialises the whole again, without the
    // ready-made text.
    hashed.insert(QStringLiteral("data"), data);
    return JsonFields::compact(hashed);
}

QString Transaction::calculateTransactionId() const
{
    return idOf(hashedText(dataText()));
}

bool Transaction::idMatches() const
{
    // Only the canonical rendering is accepted; an older rendering would be added here.
    return transactionId == calculateTransactionId();
}

bool Transaction::isValid() const
{
    return validationError().isEmpty();
}

QString Transaction::validationError() const
{
    return validationError(dataText());
}

QString Transaction::validationError(const DataText& dataText) const
{
    if (transactionId.isEmpty()) {
        return QStringLiteral("missing transaction id");
    }
    if (fromUserId.isEmpty()) {
        return QStringLiteral("missing sender");
    }
    // A time without canonical text would be hashed and sent as "", which other nodes refuse.
    if (!timestamp.isValid() || Zirova::Timestamp::toStringCanonical(timestamp).isEmpty()) {
        return QStringLiteral("missing or invalid timestamp");
    }
    // Only numbers up to Invalid are refused here. A higher number without a name in the enum goes
    // on to the data rules, which let kinds they do not list pass.
    if (transactionType <= Invalid) {
        return QStringLiteral("invalid transaction type %1").arg(static_cast<int>(transactionType));
    }
    // Every node keeps what it accepts, and a peer could send any number of records of any
    // size: the record's text, its signature included, is bounded.
    const QByteArray text = hashedText(dataText);
    // The limit is 262144 and is inclusive: a hashed text of 262000 bytes with a signature of 144
    // characters passes, one of 145 is refused. Testing before the id spares hashing an oversized
    // text.
    if (text.size() + signature.size() > MaximumTextBytes) {
        return QStringLiteral("transaction larger than %1 bytes").arg(MaximumTextBytes);
    }
    // Hashes the text already built for the size test instead of calling idMatches, which would
    // serialise the data a second time.
    if (transactionId != idOf(text)) {
        return QStringLiteral("transaction id does not match its content");
    }
    return TransactionDataRules::check(transactionType, toUserId, data);
}

QJsonObject Transaction::toJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("transactionId"), transactionId);
    json.insert(QStringLiteral("fromUserId"), fromUserId);
    json.insert(QStringLiteral("toUserId"), toUserId);
    json.insert(QStringLiteral("transactionType"), static_cast<int>(transactionType));
    json.insert(QStringLiteral("data"), data);
    json.insert(QStringLiteral("timestamp"), Zirova::Timestamp::toStringCanonical(timestamp));
    json.insert(QStringLiteral("signature"), signature);
    json.insert(QStringLiteral("urgent"), urgent);
    return json;
}

QByteArray Transaction::toCompactJson() const
{
    return toCompactJson(dataText());
}

QByteArray Transaction::toCompactJson(const DataText& dataText) const
{
    // The members of toJson(), the data's text put in place as it is.
    const QByteArray dataBytes = compactData(dataText);
    const QString time = Zirova::Timestamp::toStringCanonical(timestamp);
    // Again in key order, with the signature and the urgent flag that the hashed text leaves out.
    // The keys differ too ("fromUserId" here, "from" there), so this text cannot be hashed to
    // check the id.
    const QByteArray written = CompactJsonText(dataBytes.size() + signature.size() + 256)
                                   .json(QLatin1String("data"), dataBytes)
                                   .string(QLatin1String("fromUserId"), fromUserId)
                                   .string(QLatin1String("signature"), signature)
                                   .string(QLatin1String("timestamp"), time)
                                   .string(QLatin1String("toUserId"), toUserId)
                                   .string(QLatin1String("transactionId"), transactionId)
                                   .integer(QLatin1String("transactionType"), static_cast<int>(transactionType))
                                   .boolean(QLatin1String("urgent"), urgent)
                                   .finish();
    if (!written.isEmpty()) {
        return written;
    }
    QJsonObject json;
    json.insert(QStringLiteral("transactionId"), transactionId);
    json.insert(QStringLiteral("fromUserId"), fromUserId);
    json.insert(QStringLiteral("toUserId"), toUserId);
    json.insert(QStringLiteral("transactionType"), static_cast<int>(transactionType));
    json.insert(QStringLiteral("timestamp"), time);
    json.insert(QStringLiteral("signature"), signature);
    json.insert(QStringLiteral("urgent"), urgent);
    const QByteArray text = JsonFields::compactWithFirstMember(QLatin1String("data"), dataBytes, json);
    // When the data's text cannot be put in place, the record is serialised from its objects, so
    // the caller still gets the same members.
    return text.isEmpty() ? JsonFields::compact(toJson()) : text;
}

namespace {

bool readTimestamp(const QJsonValue& value, QDateTime* out)
{
    QDateTime time;
    qint64 milliseconds = 0;
    if (value.isString()) {
        time = Zirova::Timestamp::fromStringCanonical(value.toString());
    } else if (JsonFields::readInteger(value, &milliseconds)) {
        // The same reader as the text form, so a count far outside years 0-9999 is refused too.
        time = Zirova::Timestamp::fromStringCanonical(QString::number(milliseconds));
    }
    // Any other JSON type leaves the time invalid and ends here as well, with *out untouched.
    if (!time.isValid()) {
        return false;
    }
    *out = time;
    return true;
}

} // namespace

Transaction Transaction::fromJson(const QJsonObject& json, bool* ok)
{
    Transaction transaction;
    qint64 type = 0;
    // The chain stops at the first member that fails. The type is read as 64 bits and its range
    // tested before the cast below, because a value such as 4294967297 would otherwise narrow to 1
    // and pass for another kind.
    const bool complete
        = JsonFields::readString(json, QStringLiteral("transactionId"), &transaction.transactionId)
        && JsonFields::readString(json, QStringLiteral("fromUserId"), &transaction.fromUserId)
        && JsonFields::readOptionalString(json, QStringLiteral("toUserId"), &transaction.toUserId)
        && JsonFields::readInteger(json, QStringLiteral("transactionType"), &type)
        && type >= std::numeric_limits<int>::min() && type <= std::numeric_limits<int>::max()
        && JsonFields::readObject(json, QStringLiteral("data"), &transaction.data)
        && readTimestamp(json.value(QStringLiteral("timestamp")), &transaction.timestamp)
        && JsonFields::readString(json, QStringLiteral("signature"), &transaction.signature)
        && JsonFields::readOptionalBool(json, QStringLiteral("urgent"), &transaction.urgent);
    if (ok) {
        *ok = complete;
    }
    // Members read before the failure are dropped, so a caller that ignores ok gets an empty
    // record, which validationError refuses for its missing id, and not a half-filled one.
    if (!complete) {
        return Transaction();
    }
    transaction.transactionType = static_cast<TransactionType>(type);
    return transaction;
}

} // namespace ZirovaBlockchain
