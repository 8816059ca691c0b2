#include "peermessagecodec.h"

#include "core/base64codec.h"
#include "network/compactjson.h"
#include "network/longtextjsonreader.h"
#include "networkencryption.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The envelope as every sender writes it (compact JSON, members in key order). Recognising it
// directly spares a JSON parse of the largest text on the connection; any other spelling of
// an envelope still goes through the parser below and decodes the same way.
constexpr QByteArrayView EnvelopePrefix("{\"data\":\"");
constexpr QByteArrayView EnvelopeSuffix("\",\"type\":\"encrypted\"}");

bool takeCompactEnvelope(const QByteArray& frame, QByteArrayView& blob)
{
    if (frame.size() < EnvelopePrefix.size() + EnvelopeSuffix.size() || !frame.startsWith(EnvelopePrefix)
        || !frame.endsWith(EnvelopeSuffix)) {
        return false;
    }
    const qsizetype length = frame.size() - EnvelopePrefix.size() - EnvelopeSuffix.size();
    const QByteArrayView body(frame.constData() + EnvelopePrefix.size(), length);
    if (body.contains('"') || body.contains('\\')) {
        return false;
    }
    blob = body;
    return true;
}

PeerMessageCodec::Decoded failure(PeerMessageCodec::Outcome outcome, const QString& error)
{
    PeerMessageCodec::Decoded decoded;
    decoded.outcome = outcome;
    decoded.error = error;
    return decoded;
}

bool parseObject(const QByteArray& text, QJsonObject& object, QString& error)
{
    QJsonParseError parseError;
    const QJsonDocument document = LongTextJsonReader::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        error = parseError.errorString() + QStringLiteral(" at offset ") + QString::number(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        error = QStringLiteral("not a JSON object");
        return false;
    }
    object = document.object();
    return true;
}

} // namespace

PeerMessageCodec::Decoded PeerMessageCodec::decode(
    const QByteArray& frame, const NetworkEncryption* cipher, const TextHandler& takeText)
{
    // The blob is read in place from the frame, or from the parsed envelope kept in storage.
    QByteArrayView blob;
    QByteArray storage;
    QJsonObject message;
    QString error;
    if (!takeCompactEnvelope(frame, blob)) {
        if (!parseObject(frame, message, error)) {
            return failure(Outcome::Malformed, error);
        }
        if (message.value(QLatin1String("type")).toString() != QLatin1String(EnvelopeType)) {
            Decoded plain;
            plain.outcome = Outcome::Plain;
            plain.message = message;
            return plain;
        }
        storage = message.value(QLatin1String("data")).toString().toLatin1();
        blob = storage;
    }

    for (int depth = 1; depth <= MaximumEnvelopeDepth; ++depth) {
        if (!cipher || !cipher->isReady()) {
            return failure(Outcome::NoSession, QStringLiteral("no session key for this connection"));
        }
        const QByteArray plaintext = cipher->decrypt(blob);
        if (plaintext.isEmpty()) {
            return failure(
                Outcome::AuthenticationFailed, QStringLiteral("decryption or authentication failed"));
        }
        if (takeText && takeText(plaintext)) {
            Decoded taken;
            taken.outcome = Outcome::Taken;
            return taken;
        }
        if (!parseObject(plaintext, message, error)) {
            return failure(Outcome::AuthenticationFailed, QStringLiteral("decrypted payload: ") + error);
        }
        if (message.value(QLatin1String("type")).toString() != QLatin1String(EnvelopeType)) {
            Decoded unwrapped;
            unwrapped.outcome = Outcome::Unwrapped;
            unwrapped.message = message;
            return unwrapped;
        }
        storage = message.value(QLatin1String("data")).toString().toLatin1();
        blob = storage;
    }
    return failure(Outcome::TooDeep, QStringLiteral("envelopes nested too deeply"));
}

QByteArray PeerMessageCodec::encode(const QJsonObject& message, const NetworkEncryption* cipher)
{
    return seal(CompactJson::write(message), cipher);
}

QByteArray PeerMessageCodec::seal(const QByteArray& text, const NetworkEncryption* cipher)
{
    if (!cipher) {
        return text;
    }
    // The blob is written straight into the envelope: the largest text of a message is made
    // once and not copied.
    QByteArray frame;
    frame.reserve(EnvelopePrefix.size()
        + Base64Codec::encodedSize(NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + text.size())
        + EnvelopeSuffix.size());
    frame.append(EnvelopePrefix);
    if (!cipher->appendSealed(frame, text)) {
        return {};
    }
    frame.append(EnvelopeSuffix);
    return frame;
}

QByteArray PeerMessageCodec::envelope(const QByteArray& blob)
{
    QByteArray text;
    text.reserve(EnvelopePrefix.size() + blob.size() + EnvelopeSuffix.size());
    text.append(EnvelopePrefix);
    text.append(blob);
    text.append(EnvelopeSuffix);
    return text;
}

QString PeerMessageCodec::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Plain:
        return QStringLiteral("plain");
    case Outcome::Unwrapped:
        return QStringLiteral("unwrapped");
    case Outcome::Malformed:
        return QStringLiteral("malformed");
    case Outcome::NoSession:
        return QStringLiteral("no session");
    case Outcome::AuthenticationFailed:
        return QStringLiteral("authentication failed");
    case Outcome::TooDeep:
        return QStringLiteral("nested too deeply");
    case Outcome::Taken:
        return QStringLiteral("taken");
    }
    return QString();
}
