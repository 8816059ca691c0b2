#pragma once

#include "network/longtextjsonreader.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1StringView>
#include <QString>

#include <memory>
#include <optional>

// The body of a received message. A message opened from a session envelope keeps the text it
// opened to, and its long strings (Base64 of chunks and files, page text) stay bytes of that
// text: a member is converted when a handler reads it, and a handler that only passes a long
// string's bytes on (decodes a chunk, writes a file) takes them as they are, without Qt's
// UTF-16 copy and the narrowing back. Handlers that read it as an object get the object the
// JSON parser gives, built the first time it is asked for.
// Copies share the text; a body is read on one thread at a time.
class PeerMessageBody
{
public:
    PeerMessageBody();
    // A body that is already an object (messages of other paths, tests).
    PeerMessageBody(const QJsonObject& object); // NOLINT: stands in for a QJsonObject

    // Reads text as one JSON object, as the JSON parser would (the same errors); nothing, with
    // *error, when it is not one. text is kept, not copied.
    static std::optional<PeerMessageBody> read(const QByteArray& text, QString* error);

    // The top-level member key, as the object would give it.
    QJsonValue value(QLatin1StringView key) const;
    QJsonValue value(const QString& key) const;
    bool contains(QLatin1StringView key) const;
    bool isEmpty() const;
    // The whole object.
    const QJsonObject& object() const;
    operator const QJsonObject&() const { return object(); } // NOLINT: read where objects are

    // The characters of the top-level string member key when it is a long text without
    // escapes, exactly as they stand in the received text (the bytes of
    // value(key).toString().toLatin1()); valid while this body or a copy of it lives. Nothing
    // when the member is missing, short, escaped or not a string: read value(key) then.
    std::optional<QByteArrayView> plainText(QLatin1StringView key) const;

    // The bytes of the member "data" when they came raw beside the message's text (in a frame
    // of bytes, see PeerMessageCodec); nothing when the member is text or missing. Readers of
    // the member itself get it as the Base64 text it stands for.
    std::optional<QByteArray> rawData() const;
    void setRawData(const QByteArray& bytes);

    friend bool operator==(const PeerMessageBody& one, const QJsonObject& two) { return one.object() == two; }

private:
    template<typename Key>
    QJsonValue valueOf(const Key& key) const;

    struct Read
    {
        QByteArray text;
        LongTextJsonReader::Skeleton skeleton;
        QJsonObject members; // the skeleton's object, placeholders and all
        std::optional<QJsonObject> object; // built on first use
    };

    QJsonObject m_object; // when there is no text
    std::shared_ptr<Read> m_read;
    // Raw bytes of "data"; m_object or the read object gets their Base64 once asked for whole.
    std::shared_ptr<const QByteArray> m_rawData;
    mutable std::shared_ptr<QJsonObject> m_withData;
};
