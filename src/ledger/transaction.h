#pragma once

#include "ledger/transactiontype.h"

#include <QDateTime>
#include <QJsonObject>
#include <QMetaType>
#include <QString>

#include <utility>

namespace ZirovaBlockchain {

// One signed ledger record. The id covers sender, recipient, type, canonical time and data,
// but neither the signature nor the urgent flag, so it can be computed before signing.
class Transaction
{
public:
    Transaction() = default;
    // Stamped with the current UTC time; the id is computed, recipient and signature stay empty.
    Transaction(const QString& fromUserId, TransactionType type, const QJsonObject& data);

    // The most text one record may hold: its hashed members and its signature.
    static constexpr qsizetype MaximumTextBytes = 256 * 1024;

    QString calculateTransactionId() const;
    // Whether transactionId is an accepted rendering of this record's id.
    bool idMatches() const;

    // The compact text of the data member, made once for the texts below that embed it.
    // Belongs to the record it was made from, and only while that record is not changed.
    class DataText
    {
    public:
        const QByteArray& text() const { return m_text; }

    private:
        friend class Transaction;
        DataText(const Transaction* of, QByteArray text)
            : m_of(of)
            , m_text(std::move(text))
        { }
        const Transaction* m_of;
        QByteArray m_text;
    };
    DataText dataText() const;
    // The data's compact text: madeBefore's when it was made from this record, else made now.
    QByteArray compactData(const DataText& madeBefore) const;

    // Structural check with no side effects (no signature check): general fields, the id,
    // then the data members the type requires.
    bool isValid() const;
    // Empty when isValid(); otherwise a short English reason, for logs and validation errors.
    QString validationError() const;
    // The same, with the data's text made beforehand from this record.
    QString validationError(const DataText& dataText) const;

    // {"transactionId", "fromUserId", "toUserId", "transactionType", "data", "timestamp",
    //  "signature", "urgent"}
    QJsonObject toJson() const;
    // toJson() as compact text (members in key order), as the store keeps the record.
    QByteArray toCompactJson() const;
    QByteArray toCompactJson(const DataText& dataText) const;
    // Reads the form toJson writes. A missing or mistyped member gives a default record and
    // *ok = false; "toUserId" and "urgent" may be absent (empty, false). "timestamp" may also be
    // a number of milliseconds since the epoch.
    static Transaction fromJson(const QJsonObject& json, bool* ok = nullptr);

    QString transactionId;
    QString fromUserId;
    QString toUserId;
    TransactionType transactionType = Invalid;
    QJsonObject data;
    QDateTime timestamp;
    QString signature;
    bool urgent = false;

private:
    // The compact JSON the id is the SHA-256 of.
    QByteArray hashedText(const DataText& dataText) const;
};

} // namespace ZirovaBlockchain

Q_DECLARE_METATYPE(ZirovaBlockchain::Transaction)
