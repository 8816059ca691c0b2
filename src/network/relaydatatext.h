#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <optional>

// The "relay_data" message that carries one sealed end-to-end blob, handled as text:
//   {"payload":{"data":"<blob>","type":"encrypted"},"sessionId":"<id>","type":"relay_data"}
// exactly as the compact JSON writer spells that object. Relay traffic is nearly all Base64,
// and parsing it into JSON values only to write the same text again on the next link was most
// of what hosting and receiving a relayed message cost. Text in any other form is left to the
// JSON parser and means the same.
class RelayDataText
{
public:
    // Session ids are UUIDs; longer or other ids go through the parser.
    static constexpr qsizetype MaximumSessionIdLength = 64;

    struct View
    {
        QString sessionId;
        QByteArrayView blob; // Base64, pointing into the text read
    };

    static QByteArray compose(const QString& sessionId, QByteArrayView blob);
    // The same with a blob of blobBytes that appendBlob appends to the text in its place (false
    // when it cannot, and then the result is empty): a blob sealed there is not copied again.
    static QByteArray compose(
        const QString& sessionId, qsizetype blobBytes, const std::function<bool(QByteArray& text)>& appendBlob);
    // The session and blob of text in exactly the composed form, with a blob of the Base64
    // alphabet only (so the text is valid JSON that parses to that object); nullopt otherwise.
    static std::optional<View> read(QByteArrayView text);
};
