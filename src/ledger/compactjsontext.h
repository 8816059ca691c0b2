#pragma once

#include <QByteArray>
#include <QLatin1StringView>
#include <QString>

namespace ZirovaBlockchain {

// Writes one JSON object's compact text member by member, byte for byte as QJsonDocument
// writes it, without building a QJsonObject first: stored rows and ids are made of such text
// for every transaction, and the object's containers cost more than the text itself.
//
// Members come in key order (the order QJsonObject keeps them in). A value that is already
// compact JSON text (a nested object) goes in as it is. Strings are written here only when
// they hold printable ASCII; a key out of order or any other character leaves the text empty,
// and the caller then writes the object through QJsonDocument.
class CompactJsonText
{
public:
    explicit CompactJsonText(qsizetype expectedBytes);

    CompactJsonText& string(QLatin1StringView key, const QString& value);
    CompactJsonText& integer(QLatin1StringView key, qint64 value);
    CompactJsonText& boolean(QLatin1StringView key, bool value);
    CompactJsonText& json(QLatin1StringView key, const QByteArray& compactValue);

    // The object's text, or empty when a member could not be written here.
    QByteArray finish();

private:
    void beginMember(QLatin1StringView key);

    QByteArray m_text;
    QLatin1StringView m_lastKey;
    bool m_written = true;
};

} // namespace ZirovaBlockchain
