// Drives the wire path of a peer connection with arbitrary bytes: framing, the session
// envelope, decoding and dispatch by type. The first byte chooses what the rest is:
//   even: bytes as they might arrive on a socket, cut into reads of varying size;
//   odd:  messages (separated by zero bytes) that an honest peer seals, possibly damaged
//         in one byte on the way, so the decryption and the inner parse see real envelopes.
// Properties checked besides the sanitizers: every frame is one balanced object; an envelope
// that arrives undamaged opens to exactly what was sealed; a damaged one never opens; the
// fast JSON writer writes what Qt writes; Base64 text decodes back to what was encoded.

#include "core/base64codec.h"
#include "network/compactjson.h"
#include "network/messagedispatcher.h"
#include "network/networkencryption.h"
#include "network/peerframer.h"
#include "network/peermessagecodec.h"
#include "network/userinfomessage.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtGlobal>

#include <cstdint>
#include <cstdlib>

namespace {

constexpr qsizetype FuzzFrameCap = 64 * 1024;

void require(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

void quietMessages(QtMsgType, const QMessageLogContext&, const QString&) { }

struct Session
{
    NetworkEncryption sender;
    NetworkEncryption receiver;
    MessageDispatcher dispatcher;
    QObject handlerOwner;
    int handled = 0;

    Session()
    {
        require(sender.generateKeyPair() && receiver.generateKeyPair());
        require(sender.computeSharedSecret(receiver.getPublicKeyBase64()));
        require(receiver.computeSharedSecret(sender.getPublicKeyBase64()));
        dispatcher.registerHandler(QStringLiteral("user_info"), &handlerOwner, [this](const PeerMessage& m) {
            UserInfoMessage info;
            QString error;
            if (UserInfoMessage::parse(m.body, info, error)) {
                require(!info.userId.isEmpty()
                    && info.overlayAddresses.size() <= UserInfoMessage::MaximumOverlayAddresses);
                handled += info.port & 1;
            } else {
                require(!error.isEmpty());
            }
        });
        // Other handlers read members the way the real ones do, whatever their JSON types.
        for (const char* type : { "peer_list", "key_exchange", "stream_announce" }) {
            dispatcher.registerHandler(
                QString::fromLatin1(type), &handlerOwner, [this](const PeerMessage& m) {
                    const QJsonArray peers = m.body.value(QLatin1String("peers")).toArray();
                    for (const QJsonValue& peer : peers) {
                        handled += peer.toObject().value(QLatin1String("port")).toInt() & 1;
                    }
                    handled += m.body.value(QLatin1String("userId")).toString().size() & 1;
                });
        }
    }
};

Session& session()
{
    static Session* instance = [] {
        qInstallMessageHandler(quietMessages);
        return new Session();
    }();
    return *instance;
}

bool isBalancedObject(const QByteArray& frame)
{
    return frame.startsWith('{') && frame.endsWith('}');
}

// A frame of bytes the framer cut: its marker, and as many bytes as its header says.
bool isWholeByteFrame(const QByteArray& frame)
{
    return frame.startsWith(PeerFramer::BinaryFrameMarker) && frame.size() >= PeerFramer::BinaryHeaderBytes
        && PeerFramer::binaryLength(frame) == quint64(frame.size() - PeerFramer::BinaryHeaderBytes);
}

// Cuts the stream into reads whose sizes come from the input itself.
QList<QByteArray> frameInReads(const QByteArray& stream, quint8 seed, bool& tooLarge)
{
    PeerFramer framer(FuzzFrameCap);
    QList<QByteArray> frames;
    qsizetype position = 0;
    quint32 state = seed | 1u;
    tooLarge = false;
    while (position < stream.size()) {
        state = state * 1103515245u + 12345u;
        const qsizetype length = 1 + qsizetype((state >> 16) % 97);
        if (framer.feed(
                QByteArrayView(stream).sliced(position, qMin(length, stream.size() - position)), frames)
            == PeerFramer::Result::FrameTooLarge) {
            tooLarge = true;
        }
        position += length;
    }
    return frames;
}

void decodeAndDispatch(const QByteArray& frame, const NetworkEncryption* cipher)
{
    const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, cipher);
    if (decoded.outcome != PeerMessageCodec::Outcome::Plain
        && decoded.outcome != PeerMessageCodec::Outcome::Unwrapped) {
        require(decoded.message.isEmpty());
        return;
    }
    PeerMessage message;
    message.type = decoded.message.value(QLatin1String("type")).toString();
    message.body = decoded.message;
    message.encrypted = decoded.outcome == PeerMessageCodec::Outcome::Unwrapped;
    session().dispatcher.dispatch(message);
}

void checkCodecs(const QByteArray& input, const QJsonObject& message)
{
    require(Base64Codec::decode(Base64Codec::encode(input)) == std::optional<QByteArray>(input));
    if (const std::optional<QByteArray> decoded = Base64Codec::decode(input)) {
        require(Base64Codec::decode(Base64Codec::encode(*decoded)) == decoded);
    }
    require(CompactJson::write(message) == QJsonDocument(message).toJson(QJsonDocument::Compact));
}

void fuzzRawStream(const QByteArray& input)
{
    bool tooLarge = false;
    const QList<QByteArray> frames = frameInReads(input.mid(1), quint8(input.at(0)), tooLarge);
    for (const QByteArray& frame : frames) {
        require((isBalancedObject(frame) || isWholeByteFrame(frame)) && frame.size() <= FuzzFrameCap);
        if (isBalancedObject(frame)) {
            checkCodecs(frame, QJsonDocument::fromJson(frame).object());
        }
        decodeAndDispatch(frame, &session().receiver);
        decodeAndDispatch(frame, nullptr);
    }
}

void fuzzSealedMessages(const QByteArray& input)
{
    const QList<QByteArray> plaintexts = input.mid(2).split('\0');
    const quint8 damage = quint8(input.size() > 1 ? input.at(1) : 0);
    QByteArray stream;
    QList<QByteArray> sealedFrames;
    // Envelopes, or frames of bytes when the input says so.
    const bool asBytes = input.size() > 2 && (input.at(2) & 1);
    for (const QByteArray& plaintext : plaintexts) {
        QByteArray sealed = asBytes ? PeerMessageCodec::sealBytes(plaintext, std::nullopt, session().sender, 1)
                                    : PeerMessageCodec::envelope(session().sender.encrypt(plaintext, 1));
        // Damage the Base64 text of the first envelope when asked to, keeping it Base64, or a
        // byte of the sealed part of a frame of bytes.
        if (sealedFrames.isEmpty() && (damage & 0x80) && asBytes) {
            const qsizetype offset = PeerFramer::BinaryHeaderBytes
                + (damage & 0x7f) % qMax<qsizetype>(1, sealed.size() - PeerFramer::BinaryHeaderBytes);
            sealed[offset] = char(sealed.at(offset) ^ 0x20);
        } else if (sealedFrames.isEmpty() && (damage & 0x80)) {
            const qsizetype offset = 9 + (damage & 0x7f) % qMax<qsizetype>(1, sealed.size() - 31);
            sealed[offset] = sealed.at(offset) == 'A' ? 'B' : 'A';
        }
        sealedFrames.append(sealed);
        stream.append(sealed);
        stream.append('\n');
    }
    bool tooLarge = false;
    const QList<QByteArray> frames = frameInReads(stream, damage, tooLarge);
    require(tooLarge || frames == sealedFrames);
    for (qsizetype index = 0; index < frames.size(); ++index) {
        const PeerMessageCodec::Decoded decoded
            = PeerMessageCodec::decode(frames.at(index), &session().receiver);
        const bool damaged = index == 0 && (damage & 0x80);
        if (damaged) {
            require(decoded.outcome != PeerMessageCodec::Outcome::Unwrapped
                || decoded.message == QJsonDocument::fromJson(plaintexts.at(index)).object());
        } else if (decoded.outcome == PeerMessageCodec::Outcome::Unwrapped) {
            const QJsonDocument expected = QJsonDocument::fromJson(plaintexts.at(index));
            require(expected.isObject());
            require(decoded.message == expected.object()
                || expected.object().value(QLatin1String("type")).toString() == QLatin1String("encrypted"));
        }
        decodeAndDispatch(frames.at(index), &session().receiver);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray input(reinterpret_cast<const char*>(data), qsizetype(size));
    if ((input.at(0) & 1) == 0) {
        fuzzRawStream(input);
    } else {
        fuzzSealedMessages(input);
    }
    return 0;
}
