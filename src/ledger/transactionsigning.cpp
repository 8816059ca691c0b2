#include "ledger/transactionsigning.h"

#include "core/timestamp.h"
#include "ledger/jsonfields.h"

namespace ZirovaBlockchain {

namespace {
const QLatin1String s_timeKey("timestamp");
} // namespace

bool TransactionSigning::signsAdministrativeText(TransactionType type)
{
    return type != UserRegistration && type != UserUpdate && !isFollowKind(type);
}

bool TransactionSigning::isFollowKind(TransactionType type)
{
    return type == UserFollow || type == UserUnfollow || type == PageFavorite || type == PageUnfavorite;
}

void TransactionSigning::bindTimeToData(Transaction& transaction)
{
    transaction.data.insert(s_timeKey, Zirova::Timestamp::toStringCanonical(transaction.timestamp));
}

bool TransactionSigning::isTimeBound(const Transaction& transaction)
{
    const QJsonValue stamped = transaction.data.value(s_timeKey);
    const QString canonical = Zirova::Timestamp::toStringCanonical(transaction.timestamp);
    return stamped.isString() && !canonical.isEmpty() && stamped.toString() == canonical;
}

QString TransactionSigning::administrativeText(const Transaction& transaction)
{
    return administrativeText(transaction, transaction.dataText());
}

QString TransactionSigning::administrativeText(const Transaction& transaction, const Transaction::DataText& dataText)
{
    return QStringLiteral("admin_tx|%1|%2|%3|%4")
        .arg(QString::number(int(transaction.transactionType)), transaction.fromUserId, transaction.toUserId,
            QString::fromUtf8(transaction.compactData(dataText)));
}

QString TransactionSigning::followText(const Transaction& transaction)
{
    const QString prefix = markerPrefix(transaction.transactionType);
    if (prefix.isEmpty()) {
        return QString();
    }
    return prefix + transaction.fromUserId + QLatin1Char('_') + transaction.transactionId;
}

QString TransactionSigning::profileUpdateText(const Transaction& transaction)
{
    return QStringLiteral("profile_update_%1_%2_%3")
        .arg(transaction.fromUserId, transaction.data.value(QLatin1String("status")).toString(),
            transaction.transactionId);
}

QString TransactionSigning::markerPrefix(TransactionType type)
{
    switch (type) {
    case UserFollow:
        return QStringLiteral("USER_FOLLOW_");
    case UserUnfollow:
        return QStringLiteral("USER_UNFOLLOW_");
    case PageFavorite:
        return QStringLiteral("USER_FAVORITE_");
    case PageUnfavorite:
        return QStringLiteral("USER_UNFAVORITE_");
    default:
        return QString();
    }
}

} // namespace ZirovaBlockchain
