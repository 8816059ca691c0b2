/*
 * Seals messages with one end of a CipherPair, decodes them with the other and checks the outcome,
 * the message and the counters reported. Two framings are covered: JSON envelopes with the sealed
 * text as Base64 in "data", and frames of bytes that can carry raw data beside the message. The
 * failures are told apart: Malformed for a frame that cannot be read, NoSession for a missing
 * cipher, AuthenticationFailed for contents that do not open or are not acceptable once opened,
 * and TooDeep for too many layers. Each test makes its own session, so nothing sealed in one can
 * open in another.
 */
#include "cipherpair.h"
#include "network/compactjson.h"
#include "network/longtextjsonreader.h"
#include "network/peermessagecodec.h"
#include "zirovatest.h"

#include <QJsonDocument>

using Outcome = PeerMessageCodec::Outcome;
// Lets the outcome be a column of the test tables, which store their values as meta types.
Q_DECLARE_METATYPE(PeerMessageCodec::Outcome)

namespace {

// The text needs escaping and holds unbalanced braces, so quoting mistakes at either end change
// the message.
const QJsonObject sampleMessage { { "type", "page_list_request" }, { "text", "braces } { and \"quotes\"" } };

QByteArray compact(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace

class TestPeerMessageCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Covers both outcomes that yield a message. The receiver has a cipher in both cases, yet a
    // frame sent without one is reported as Plain and not refused, so the caller can decide
    // whether plain text is still acceptable.
    void decodesWhatEncodeWrote()
    {
        CipherPair ends = CipherPair::exchanged();
        const QByteArray sealed = PeerMessageCodec::encode(sampleMessage, ends.first.get(), 1);
        // "data" comes before "type" because the writer puts the members in sorted order.
        QVERIFY(sealed.startsWith("{\"data\":\""));
        // The envelope is exactly what a JSON writer makes of it.
        QCOMPARE(compact(QJsonDocument::fromJson(sealed).object()), sealed);

        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(sealed, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::Unwrapped);
        QCOMPARE(decoded.message, sampleMessage);

        const PeerMessageCodec::Decoded plain = PeerMessageCodec::decode(
            PeerMessageCodec::encode(sampleMessage, nullptr, 0), ends.second.get());
        QCOMPARE(plain.outcome, Outcome::Plain);
        QCOMPARE(plain.message, sampleMessage);
    }

    // Envelopes spelt otherwise than the writer spells them take the parser's way, with the
    // same result.
    void envelopeSpellingDoesNotMatter()
    {
        CipherPair ends = CipherPair::exchanged();
        QString blob;
        // A blob with a slash, which a writer may escape.
        while (!blob.contains(u'/')) {
            // Sealing the same text again with the same number must give different Base64 each
            // time, or this loop would not end once a first blob had no slash.
            blob = QString::fromLatin1(ends.first->encrypt(compact(sampleMessage), 1));
        }
        QString escapedBlob = blob;
        // JSON allows a slash to be written with a backslash before it; the parsed value is the
        // same blob.
        escapedBlob.replace(QStringLiteral("/"), QStringLiteral("\\/"));
        const QList<QByteArray> spellings {
            // The writer's own shape, with escapes in the string.
            QStringLiteral("{\"data\":\"%1\",\"type\":\"encrypted\"}").arg(escapedBlob).toUtf8(),
            QStringLiteral("{\"type\":\"encrypted\",\"data\":\"%1\"}").arg(blob).toUtf8(),
            QStringLiteral("{ \"data\" : \"%1\", \"type\" : \"encrypted\" }").arg(blob).toUtf8(),
            QStringLiteral("{\"data\":\"%1\",\"type\":\"encrypted\",\"extra\":1}").arg(blob).toUtf8(),
        };
        // All four spellings carry one blob with the number 1, and the same end opens each of
        // them. Decoding therefore does not refuse repeats; spotting them is left to whoever reads
        // the counters.
        for (const QByteArray& spelling : spellings) {
            const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(spelling, ends.second.get());
            QCOMPARE(decoded.outcome, Outcome::Unwrapped);
            QCOMPARE(decoded.message, sampleMessage);
        }
    }

    void refusals_data()
    {
        QTest::addColumn<QByteArray>("frame");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<Outcome>("outcome");

        // This pair exists only while the rows are built. The sealed bytes outlive it, and
        // refusals() makes another pair, so no row's envelope can open there.
        CipherPair ends = CipherPair::exchanged();
        const QByteArray blob = ends.first->encrypt(compact(sampleMessage), 1);

        QTest::newRow("not json") << QByteArray("{nope}") << true << Outcome::Malformed;
        QTest::newRow("truncated") << QByteArray("{\"type\":\"x\"") << true << Outcome::Malformed;
        QTest::newRow("array") << QByteArray("[{\"type\":\"x\"}]") << true << Outcome::Malformed;
        // The envelope itself is in order; without a cipher there is nothing to open it with,
        // which is not the sender's mistake and gets its own outcome.
        QTest::newRow("envelope without a session")
            << PeerMessageCodec::envelope(blob) << false << Outcome::NoSession;
        QTest::newRow("envelope of another session")
            << PeerMessageCodec::envelope(blob) << true << Outcome::AuthenticationFailed;
        // This is valid JSON that claims to be sealed, so it counts as failing to open and not as
        // malformed.
        QTest::newRow("envelope without data")
            << QByteArray("{\"type\":\"encrypted\"}") << true << Outcome::AuthenticationFailed;
        // Shaped like the writer's envelope at both ends, but not JSON.
        const QByteArray broken("{\"data\":\"AAAA\"AAAA\",\"type\":\"encrypted\"}");
        // The quote in the middle ends the string early, leaving text that is no JSON. A shortcut
        // that looked only at the first and last bytes would wrongly take it for an envelope.
        QTest::newRow("broken envelope") << broken << true << Outcome::Malformed;
        // Without a session the answer must still be Malformed: the spelling is judged before the
        // missing cipher is.
        QTest::newRow("broken envelope without a session") << broken << false << Outcome::Malformed;
        // Here the quote is escaped, so the JSON is valid and its value is AAAA with a quote
        // behind it. The refusal moves from parsing to opening.
        QTest::newRow("escaped base64 still refused")
            << QByteArray("{\"data\":\"AAAA\\\"\",\"type\":\"encrypted\"}") << true
            << Outcome::AuthenticationFailed;
    }
    void refusals()
    {
        QFETCH(QByteArray, frame);
        QFETCH(bool, withSession);
        QFETCH(Outcome, outcome);
        // A receiver of its own session: the rows' envelopes were sealed for another one.
        CipherPair ends = CipherPair::exchanged();
        const PeerMessageCodec::Decoded decoded
            = PeerMessageCodec::decode(frame, withSession ? ends.second.get() : nullptr);
        QCOMPARE(decoded.outcome, outcome);
        // A refusal must leave no part of a message behind and must give a reason.
        QVERIFY(decoded.message.isEmpty());
        QVERIFY(!decoded.error.isEmpty());
    }

    void tamperedEnvelopeOfTheRightSessionIsRefused()
    {
        CipherPair ends = CipherPair::exchanged();
        QByteArray raw = QByteArray::fromBase64(ends.first->encrypt(compact(sampleMessage), 1));
        // One bit is flipped in the decoded bytes and not in the Base64 text, so the envelope
        // stays well formed and the refusal can only come from the cipher.
        raw[raw.size() - 1] = char(raw.back() ^ 0x01);
        QCOMPARE(
            PeerMessageCodec::decode(PeerMessageCodec::envelope(raw.toBase64()), ends.second.get()).outcome,
            Outcome::AuthenticationFailed);
    }

    // A chunk read on arrival keeps its Base64 as the bytes it came in, and what it is read as
    // is what was sent: written again, it is the same text byte for byte.
    void chunkRoundTripsByteForByte()
    {
        CipherPair ends = CipherPair::exchanged();
        // With M as the threshold, 3M + 1 bytes become 4M + 4 Base64 characters ending in two
        // padding signs, well above the length from which strings are lifted.
        QByteArray payload(3 * LongTextJsonReader::MinimumLiftedBytes + 1, Qt::Uninitialized);
        for (qsizetype index = 0; index < payload.size(); ++index) {
            // The second term keeps the pattern from repeating every 256 bytes: index 0 gives 0,
            // while index 256 gives 1792 + 1, which is 1 as a byte. A block moved or left out
            // would show.
            payload[index] = char(index * 7 + index / 251);
        }
        const QByteArray base64 = payload.toBase64();
        // Only "data" is long. The other members bring an accent, quotes, a nested object and a
        // fraction, which must survive beside it.
        const QJsonObject chunk { { "type", "attachment_chunk" }, { "data", QString::fromLatin1(base64) },
            { "chunkIndex", 4 }, { "fileId", "f\u00e9 \"q\"" }, { "meta", QJsonObject { { "n", 1.5 } } } };
        const QByteArray sealed = PeerMessageCodec::encode(chunk, ends.first.get(), 1);
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(sealed, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::Unwrapped);
        // A value here means the Base64 can be had as bytes, without first being turned into a
        // string.
        const std::optional<QByteArrayView> data = decoded.message.plainText(QLatin1String("data"));
        QVERIFY(data);
        QCOMPARE(data->toByteArray(), base64);
        QCOMPARE(decoded.message.value(QLatin1String("fileId")), chunk.value(QLatin1String("fileId")));
        QCOMPARE(CompactJson::write(decoded.message.object()), CompactJson::write(chunk));
        // The decoded object is sealed again under the next number and must open to the original,
        // so a message can be passed on without change.
        QCOMPARE(PeerMessageCodec::decode(PeerMessageCodec::encode(decoded.message.object(), ends.first.get(), 2),
                     ends.second.get())
                     .message.object(),
            chunk);
    }

    // Text that opens but is no JSON object is refused with the parser's reason.
    void payloadThatIsNotAnObjectIsRefused_data()
    {
        QTest::addColumn<QByteArray>("plaintext");
        const QByteArray big(LongTextJsonReader::MinimumLiftedBytes + 10, 'A');
        QTest::newRow("array") << QByteArray("[1,2,3]");
        QTest::newRow("unterminated long value") << QByteArray("{\"data\":\"" + big);
        QTest::newRow("broken after a long value") << QByteArray("{\"data\":\"" + big + "\",\"x\":}");
        // The first closing brace already completes an object; the one behind it must still make
        // the whole text fail.
        QTest::newRow("garbage after the object") << QByteArray("{\"data\":\"" + big + "\"}}");
        QTest::newRow("long member without a value") << QByteArray("{\"" + big + "\"}");
    }
    void payloadThatIsNotAnObjectIsRefused()
    {
        QFETCH(QByteArray, plaintext);
        CipherPair ends = CipherPair::exchanged();
        // The envelope is sound and sealed for this session, so it opens; the fault lies only in
        // the text inside.
        const QByteArray sealed = PeerMessageCodec::envelope(ends.first->encrypt(plaintext, 1));
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(sealed, ends.second.get());
        // Malformed is kept for the outer frame. Bad text found after opening is reported like a
        // failed opening, and the prefix of the error tells the two apart.
        QCOMPARE(decoded.outcome, Outcome::AuthenticationFailed);
        QVERIFY(decoded.error.startsWith(QLatin1String("decrypted payload: ")));
        QVERIFY(decoded.message.isEmpty());
    }

    // A frame of bytes opens to the same message an envelope does, its raw data the bytes sent;
    // readers of "data" see their Base64, as an envelope would have carried them.
    void byteFramesOpenToTheMessageAndItsBytes_data()
    {
        // Kept apart from the data itself, because a message without raw data and one with zero
        // bytes of it are different messages.
        QTest::addColumn<bool>("withData");
        QTest::addColumn<QByteArray>("data");
        // 70000 bytes do not fit a 16-bit length, so a size cut short anywhere would be noticed.
        QByteArray binary(70000, Qt::Uninitialized);
        for (qsizetype index = 0; index < binary.size(); ++index) {
            binary[index] = char(index % 251); // NULs, quotes, braces and markers among them
        }
        QTest::newRow("text only") << false << QByteArray();
        QTest::newRow("with bytes") << true << binary;
        QTest::newRow("with no bytes") << true << QByteArray("");
    }
    void byteFramesOpenToTheMessageAndItsBytes()
    {
        QFETCH(bool, withData);
        QFETCH(QByteArray, data);
        CipherPair ends = CipherPair::exchanged();
        const std::optional<QByteArray> sent = withData ? std::optional<QByteArray>(data) : std::nullopt;
        const QByteArray frame = PeerMessageCodec::sealBytes(compact(sampleMessage), sent, *ends.first, 7);
        // The size foretold must be the size sealed; -1 stands for no data, while 0 stands for
        // data that is empty.
        QCOMPARE(frame.size(), PeerMessageCodec::sealedSize(compact(sampleMessage).size(), withData ? data.size() : -1,
                                   PeerMessageCodec::Framing::Bytes));
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::Unwrapped);
        // One layer was opened, so one number is reported, the 7 given when sealing.
        QCOMPARE(decoded.counters, QList<quint64> { 7 });
        QCOMPARE(decoded.message.value(QLatin1String("text")), sampleMessage.value(QLatin1String("text")));
        // Compares optionals, so absent data and empty data do not pass for each other.
        QCOMPARE(decoded.message.rawData(), sent);
        QJsonObject expected = sampleMessage;
        if (withData) {
            expected.insert("data", QString::fromLatin1(data.toBase64()));
        }
        QCOMPARE(decoded.message.object(), expected);
        QCOMPARE(decoded.message.contains(QLatin1String("data")), withData);
    }

    // A frame of bytes gets no further than an envelope would without its session's key.
    void damagedByteFramesAreRefused_data()
    {
        // The offset of the byte to alter, or -1 to leave the frame whole. Offset 0 is the marker,
        // 1 to 4 are the length, and the sealed body starts at 5.
        QTest::addColumn<int>("damage");
        QTest::addColumn<bool>("withSession");
        QTest::addColumn<Outcome>("outcome");
        QTest::newRow("a byte of the sealed part flipped") << 40 << true << Outcome::AuthenticationFailed;
        QTest::newRow("a byte of the IV flipped") << 7 << true << Outcome::AuthenticationFailed;
        // Changes the last byte of the length. The frame no longer has the size it announces,
        // which is found before any opening is tried.
        QTest::newRow("length that does not match") << 4 << true << Outcome::Malformed;
        QTest::newRow("no session") << -1 << false << Outcome::NoSession;
    }
    void damagedByteFramesAreRefused()
    {
        QFETCH(int, damage);
        QFETCH(bool, withSession);
        QFETCH(Outcome, outcome);
        CipherPair ends = CipherPair::exchanged();
        QByteArray frame = PeerMessageCodec::sealBytes(compact(sampleMessage), QByteArray(100, 'd'), *ends.first, 1);
        if (damage >= 0) {
            // Flips the lowest bit, so the byte is certain to differ from what was sealed.
            frame[damage] = char(frame.at(damage) ^ 0x01);
        }
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, withSession ? ends.second.get() : nullptr);
        QCOMPARE(decoded.outcome, outcome);
        QVERIFY(decoded.message.isEmpty());
        // Sealed by this side, it does not open as the other's either.
        QCOMPARE(PeerMessageCodec::decode(PeerMessageCodec::sealBytes(compact(sampleMessage), std::nullopt, *ends.first, 1),
                     ends.first.get())
                     .outcome,
            Outcome::AuthenticationFailed);
    }

    // Raw bytes stand for "data": a text that has its own "data", or an envelope inside, is no
    // message, though the frame opened (its number counts).
    void rawDataBesideItsMemberIsRefused_data()
    {
        QTest::addColumn<QJsonObject>("message");
        // QUJD is the Base64 of ABC, the very bytes sent raw beside it. Even a member that agrees
        // with them is refused, so readers never have to choose between two sources.
        QTest::newRow("own data") << QJsonObject { { "type", "attachment_chunk_response" }, { "data", "QUJD" } };
        // The raw bytes must not step in as the "data" that this inner envelope lacks.
        QTest::newRow("envelope") << QJsonObject { { "type", "encrypted" } };
    }
    void rawDataBesideItsMemberIsRefused()
    {
        QFETCH(QJsonObject, message);
        CipherPair ends = CipherPair::exchanged();
        const QByteArray frame = PeerMessageCodec::sealBytes(compact(message), QByteArray("ABC"), *ends.first, 3);
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::AuthenticationFailed);
        // The number is reported despite the refusal. Without it the caller, counting the frames
        // of a session, would take the next one for out of turn.
        QCOMPARE(decoded.counters, QList<quint64> { 3 });
        QVERIFY(decoded.message.isEmpty());
    }

    // Wraps the previous frame once more in each turn and decodes it from the outside, so every
    // depth from 1 up to the limit is tried, the limit itself included.
    void nestedEnvelopesAreUnwrappedUpToTheLimit()
    {
        CipherPair ends = CipherPair::exchanged();
        QByteArray frame = compact(sampleMessage);
        for (int depth = 1; depth <= PeerMessageCodec::MaximumEnvelopeDepth; ++depth) {
            // Each layer is sealed with the number 1 again; as decoding does not compare numbers,
            // the layers do not get in each other's way.
            frame = PeerMessageCodec::envelope(ends.first->encrypt(frame, 1));
            const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, ends.second.get());
            QCOMPARE(decoded.outcome, Outcome::Unwrapped);
            QCOMPARE(decoded.message, sampleMessage);
        }
        // One layer beyond the limit. All its layers could be opened, so it is the count alone
        // that refuses it and bounds the work one frame can cause.
        frame = PeerMessageCodec::envelope(ends.first->encrypt(frame, 1));
        QCOMPARE(PeerMessageCodec::decode(frame, ends.second.get()).outcome, Outcome::TooDeep);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerMessageCodec)
#include "tst_peermessagecodec.moc"
