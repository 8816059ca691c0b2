#include "peermessagecodec.h"

#include "core/base64codec.h"
#include "network/compactjson.h"
#include "network/longtextjsonreader.h"
#include "network/peerframer.h"
#include "networkencryption.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The envelope as every sender writes it (compact JSON, members in key order). Recognising it
// directly spares a JSON parse of the largest text on the connection; any other spelling of
// an envelope still goes through the parser below and decodes the same way.
constexpr QByteArrayView EnvelopePrefix("{\"data\":\"");
constexpr QByteArrayView EnvelopeSuffix("\",\"type\":\"encrypted\"}");

// The text between the envelope's prefix and suffix, when the frame has both. It is the blob
// itself unless it holds a quote or a backslash (other members, or escapes in the string):
// neither is Base64, so such a text never opens, and only then is it looked at for them.
bool hasEnvelopeShape(const QByteArray& frame, QByteArrayView& blob)
{
    if (frame.size() < EnvelopePrefix.size() + EnvelopeSuffix.size() || !frame.startsWith(EnvelopePrefix)
        || !frame.endsWith(EnvelopeSuffix)) {
        return false;
    }
    blob = QByteArrayView(frame).sliced(
        EnvelopePrefix.size(), frame.size() - EnvelopePrefix.size() - EnvelopeSuffix.size());
    return true;
}

bool mayBeOtherThanBlob(QByteArrayView text)
{
    return text.contains('"') || text.contains('\\');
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
    if (frame.startsWith(PeerFramer::BinaryFrameMarker)) {
        return decodeBytes(frame, cipher, takeText);
    }
    // The envelope as the writer spells it is opened straight from the frame. What only looks
    // like one is read in full, which gives the same result the parser's way would.
    QByteArrayView blob;
    if (hasEnvelopeShape(frame, blob)) {
        if (!cipher || !cipher->isReady()) {
            if (!mayBeOtherThanBlob(blob)) {
                return failure(Outcome::NoSession, QStringLiteral("no session key for this connection"));
            }
        } else {
            quint64 counter = 0;
            QByteArray plaintext = cipher->decrypt(blob, &counter);
            if (!plaintext.isEmpty()) {
                return decodeOpened(plaintext, counter, cipher, takeText, 1);
            }
            if (!mayBeOtherThanBlob(blob)) {
                return failure(
                    Outcome::AuthenticationFailed, QStringLiteral("decryption or authentication failed"));
            }
        }
    }
    QJsonObject message;
    QString error;
    if (!parseObject(frame, message, error)) {
        return failure(Outcome::Malformed, error);
    }
    if (message.value(QLatin1String("type")).toString() != QLatin1String(EnvelopeType)) {
        Decoded plain;
        plain.outcome = Outcome::Plain;
        plain.message = message;
        return plain;
    }
    return decodeEnvelope(message, cipher, takeText, 1);
}

PeerMessageCodec::Decoded PeerMessageCodec::decodeEnvelope(
    const PeerMessageBody& envelope, const NetworkEncryption* cipher, const TextHandler& takeText, int depth)
{
    if (depth > MaximumEnvelopeDepth) {
        return failure(Outcome::TooDeep, QStringLiteral("envelopes nested too deeply"));
    }
    if (!cipher || !cipher->isReady()) {
        return failure(Outcome::NoSession, QStringLiteral("no session key for this connection"));
    }
    quint64 counter = 0;
    const QLatin1StringView data("data");
    const std::optional<QByteArrayView> blob = envelope.plainText(data);
    const QByteArray plaintext = blob ? cipher->decrypt(*blob, &counter)
                                      : cipher->decrypt(envelope.value(data).toString().toLatin1(), &counter);
    if (plaintext.isEmpty()) {
        return failure(Outcome::AuthenticationFailed, QStringLiteral("decryption or authentication failed"));
    }
    return decodeOpened(plaintext, counter, cipher, takeText, depth);
}

PeerMessageCodec::Decoded PeerMessageCodec::decodeOpened(const QByteArray& plaintext, quint64 counter,
    const NetworkEncryption* cipher, const TextHandler& takeText, int depth)
{
    Decoded decoded;
    if (takeText && takeText(plaintext)) {
        decoded.outcome = Outcome::Taken;
    } else {
        // The text the envelope opened to is this message's own: its body keeps it, and its
        // long strings stay bytes of it until a handler asks for them.
        QString error;
        const std::optional<PeerMessageBody> message = PeerMessageBody::read(plaintext, &error);
        if (!message) {
            decoded = failure(Outcome::AuthenticationFailed, QStringLiteral("decrypted payload: ") + error);
        } else if (message->value(QLatin1String("type")).toString() != QLatin1String(EnvelopeType)) {
            decoded.outcome = Outcome::Unwrapped;
            decoded.message = *message;
        } else {
            decoded = decodeEnvelope(*message, cipher, takeText, depth + 1);
        }
    }
    // An envelope that opened counts in its direction's numbering, whatever it held.
    decoded.counters.prepend(counter);
    return decoded;
}

PeerMessageCodec::Decoded PeerMessageCodec::decodeBytes(
    const QByteArray& frame, const NetworkEncryption* cipher, const TextHandler& takeText)
{
    if (frame.size() < PeerFramer::BinaryHeaderBytes
        || PeerFramer::binaryLength(frame) != quint64(frame.size() - PeerFramer::BinaryHeaderBytes)) {
        return failure(Outcome::Malformed, QStringLiteral("a frame of bytes whose length does not match"));
    }
    if (!cipher || !cipher->isReady()) {
        return failure(Outcome::NoSession, QStringLiteral("no session key for this connection"));
    }
    quint64 counter = 0;
    const QByteArray plaintext
        = cipher->decryptBytes(QByteArrayView(frame).sliced(PeerFramer::BinaryHeaderBytes), &counter);
    if (plaintext.isEmpty()) {
        return failure(Outcome::AuthenticationFailed, QStringLiteral("decryption or authentication failed"));
    }
    const qsizetype textEnd = plaintext.indexOf('\0');
    if (textEnd < 0) {
        return decodeOpened(plaintext, counter, cipher, takeText, 1);
    }
    Decoded decoded;
    QString error;
    std::optional<PeerMessageBody> message = PeerMessageBody::read(plaintext.first(textEnd), &error);
    if (!message) {
        decoded = failure(Outcome::AuthenticationFailed, QStringLiteral("decrypted payload: ") + error);
    } else if (message->contains(QLatin1StringView(DataMember))
        || message->value(QLatin1String("type")).toString() == QLatin1String(EnvelopeType)) {
        // The bytes stand for "data": a text that holds it too, or an envelope, is not a message.
        decoded = failure(
            Outcome::AuthenticationFailed, QStringLiteral("decrypted payload: raw data beside its own member"));
    } else {
        message->setRawData(plaintext.sliced(textEnd + 1));
        decoded.outcome = Outcome::Unwrapped;
        decoded.message = *message;
    }
    // An envelope that opened counts in its direction's numbering, whatever it held.
    decoded.counters.prepend(counter);
    return decoded;
}

bool PeerMessageCodec::acceptCounters(const Decoded& decoded, NetworkEncryption& cipher, QString* refusal)
{
    for (const quint64 counter : decoded.counters) {
        switch (cipher.acceptReceivedCounter(counter)) {
        case NetworkEncryption::CounterCheck::InTurn:
            continue;
        case NetworkEncryption::CounterCheck::Gap:
            *refusal = QStringLiteral("envelope %1 came when an earlier one was still missing").arg(counter);
            return false;
        case NetworkEncryption::CounterCheck::Repeat:
            *refusal = QStringLiteral("envelope %1 came again").arg(counter);
            return false;
        }
    }
    return true;
}

QByteArray PeerMessageCodec::encode(
    const QJsonObject& message, const NetworkEncryption* cipher, quint64 counter)
{
    return seal(CompactJson::write(message), cipher, counter);
}

QByteArray PeerMessageCodec::seal(const QByteArray& text, const NetworkEncryption* cipher, quint64 counter)
{
    if (!cipher) {
        return text;
    }
    // The blob is written straight into the envelope: the largest text of a message is made
    // once and not copied.
    QByteArray frame;
    frame.reserve(sealedSize(text.size()));
    frame.append(EnvelopePrefix);
    if (!cipher->appendSealed(frame, text, counter)) {
        return {};
    }
    frame.append(EnvelopeSuffix);
    return frame;
}

QByteArray PeerMessageCodec::sealBytes(const QByteArray& text, const std::optional<QByteArray>& data,
    const NetworkEncryption& cipher, quint64 counter)
{
    const qsizetype size = sealedSize(text.size(), data ? data->size() : -1, Framing::Bytes);
    QByteArray frame;
    frame.reserve(size);
    frame.append(PeerFramer::binaryHeader(quint32(size - PeerFramer::BinaryHeaderBytes)));
    const bool sealed = data ? cipher.appendSealedBytes(frame, { text, QByteArrayView("\0", 1), *data }, counter)
                             : cipher.appendSealedBytes(frame, { text }, counter);
    return sealed ? frame : QByteArray();
}

QByteArray PeerMessageCodec::seal(const QByteArray& text, const std::optional<QByteArray>& data,
    const NetworkEncryption* cipher, quint64 counter, Framing framing)
{
    Q_ASSERT(!data || (cipher && framing == Framing::Bytes));
    return cipher && framing == Framing::Bytes ? sealBytes(text, data, *cipher, counter) : seal(text, cipher, counter);
}

qsizetype PeerMessageCodec::sealedSize(qsizetype textBytes, qsizetype dataBytes, Framing framing)
{
    if (framing == Framing::Envelope) {
        return sealedSize(textBytes);
    }
    return PeerFramer::BinaryHeaderBytes + NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + textBytes
        + (dataBytes >= 0 ? 1 + dataBytes : 0);
}

qsizetype PeerMessageCodec::sealedSize(qsizetype textBytes)
{
    return EnvelopePrefix.size()
        + Base64Codec::encodedSize(NetworkEncryption::IvBytes + NetworkEncryption::TagBytes + textBytes)
        + EnvelopeSuffix.size();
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
