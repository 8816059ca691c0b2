#pragma once

#include "network/peermessagebody.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QList>
#include <QString>

#include <functional>
#include <optional>

class NetworkEncryption;

// Turns one frame into the message it carries, and one message into the bytes to write:
// compact JSON, inside the session envelope {"data": Base64 blob, "type": "encrypted"} once the
// connection's session is ready. It knows the envelope and nothing of other message types.
//
// To a peer that reads them, a sealed message may go as a frame of bytes instead (see
// PeerFramer): the same AES-GCM envelope, numbered alike, without Base64. What it opens to is
// the message's compact JSON, optionally followed by a NUL byte (which compact JSON never holds)
// and the raw bytes of the message's member "data", which its text then leaves out. The bytes of
// a file chunk thus travel once, where the envelope carried them Base64-encoded twice.
class PeerMessageCodec
{
public:
    static constexpr const char* EnvelopeType = "encrypted";
    // The member whose bytes a frame of bytes may carry raw.
    static constexpr const char* DataMember = "data";

    enum class Framing {
        Envelope, // the JSON envelope, which every peer reads
        Bytes // a frame of bytes, for peers that announced they read them
    };
    // Envelopes inside envelopes are unwrapped up to this depth; deeper ones are refused.
    static constexpr int MaximumEnvelopeDepth = 4;

    enum class Outcome {
        Plain, // a message that came in the clear
        Unwrapped, // a message that came inside the session envelope
        Malformed, // not a JSON object
        NoSession, // an envelope on a connection whose session is not ready
        AuthenticationFailed, // an envelope that does not open, or opens to something else than an object
        TooDeep, // envelopes nested beyond MaximumEnvelopeDepth
        Taken // the caller's text handler took the message
    };

    struct Decoded
    {
        Outcome outcome = Outcome::Malformed;
        // Read lazily when it was opened from an envelope: see PeerMessageBody.
        PeerMessageBody message;
        QString error; // why it was refused, for the log
        // The counters of the envelopes that opened, outermost first; the connection checks
        // them in arrival order (NetworkEncryption::acceptReceivedCounter).
        QList<quint64> counters;
    };

    // Offered the text an envelope opened to before it is parsed; true takes the message.
    using TextHandler = std::function<bool(const QByteArray& text)>;

    // cipher may be null (no session on that connection).
    static Decoded decode(
        const QByteArray& frame, const NetworkEncryption* cipher, const TextHandler& takeText = {});
    // The compact JSON of message, sealed in the envelope numbered counter when cipher is given;
    // empty when sealing fails.
    static QByteArray encode(const QJsonObject& message, const NetworkEncryption* cipher, quint64 counter);
    // The same for a message already written as compact JSON text.
    static QByteArray seal(const QByteArray& text, const NetworkEncryption* cipher, quint64 counter);
    // The same as a frame of bytes (cipher must be given), with the raw bytes of the message's
    // "data" after its text when data is given (the text then has no "data" of its own).
    static QByteArray sealBytes(const QByteArray& text, const std::optional<QByteArray>& data,
        const NetworkEncryption& cipher, quint64 counter);
    // Sealed in the given framing: seal or sealBytes. data goes only with Framing::Bytes.
    static QByteArray seal(const QByteArray& text, const std::optional<QByteArray>& data,
        const NetworkEncryption* cipher, quint64 counter, Framing framing);
    // Takes the counters a decoded message carries from cipher's receiving side, in order;
    // false when one of them is out of turn (*refusal says why), after which the session must end.
    static bool acceptCounters(const Decoded& decoded, NetworkEncryption& cipher, QString* refusal);
    // Bytes of the frame that seal makes of text of that many bytes.
    static qsizetype sealedSize(qsizetype textBytes);
    // The same in the given framing, with that many bytes of data (-1: none).
    static qsizetype sealedSize(qsizetype textBytes, qsizetype dataBytes, Framing framing);
    // The envelope around an already sealed blob.
    static QByteArray envelope(const QByteArray& blob);
    static QString outcomeName(Outcome outcome);

private:
    // An envelope at the given depth (1: the frame itself), parsed.
    static Decoded decodeEnvelope(
        const PeerMessageBody& envelope, const NetworkEncryption* cipher, const TextHandler& takeText, int depth);
    // What the envelope at that depth opened to.
    static Decoded decodeOpened(const QByteArray& plaintext, quint64 counter, const NetworkEncryption* cipher,
        const TextHandler& takeText, int depth);
    // A frame of bytes (the framer's marker first).
    static Decoded decodeBytes(const QByteArray& frame, const NetworkEncryption* cipher, const TextHandler& takeText);
};
