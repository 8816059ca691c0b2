#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// Reads the members a replay of derived state needs (sender, recipient, data) from a stored
// transaction's JSON text. A replay reads every row of many kinds, and most of each record
// is what it does not need (signature, times, ids): those members are checked as JSON and
// stepped over rather than built into objects, and only the data object is parsed.
//
// The answer is always the one a whole parse gives
// (QJsonDocument::fromJson(text).object() and its three members): a record that is not of
// the plain form the store writes (escapes or non-ASCII outside the data, fractional
// numbers, nested members besides the data, repeated members, any fault) is parsed whole.
class StoredRecordReader
{
public:
    struct Members
    {
        QString fromUserId;
        QString toUserId;
        QJsonObject data;
    };

    static Members read(const QByteArray& text);

    // The plain form only: false, leaving *out alone, when the record needs a whole parse.
    static bool readPlain(const QByteArray& text, Members* out);
};
