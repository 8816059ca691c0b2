#include "cipherpair.h"
#include "network/compactjson.h"
#include "network/longtextjsonreader.h"
#include "network/peermessagecodec.h"
#include "zirovatest.h"

#include <QJsonDocument>

using Outcome = PeerMessageCodec::Outcome;
Q_DECLARE_METATYPE(PeerMessageCodec::Outcome)

namespace {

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
    void decodesWhatEncodeWrote()
    {
        CipherPair ends = CipherPair::exchanged();
        const QByteArray sealed = PeerMessageCodec::encode(sampleMessage, ends.first.get(), 1);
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
            blob = QString::fromLatin1(ends.first->encrypt(compact(sampleMessage), 1));
        }
        QString escapedBlob = blob;
        escapedBlob.replace(QStringLiteral("/"), QStringLiteral("\\/"));
        const QList<QByteArray> spellings {
            // The writer's own shape, with escapes in the string.
            QStringLiteral("{\"data\":\"%1\",\"type\":\"encrypted\"}").arg(escapedBlob).toUtf8(),
            QStringLiteral("{\"type\":\"encrypted\",\"data\":\"%1\"}").arg(blob).toUtf8(),
            QStringLiteral("{ \"data\" : \"%1\", \"type\" : \"encrypted\" }").arg(blob).toUtf8(),
            QStringLiteral("{\"data\":\"%1\",\"type\":\"encrypted\",\"extra\":1}").arg(blob).toUtf8(),
        };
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

        CipherPair ends = CipherPair::exchanged();
        const QByteArray blob = ends.first->encrypt(compact(sampleMessage), 1);

        QTest::newRow("not json") << QByteArray("{nope}") << true << Outcome::Malformed;
        QTest::newRow("truncated") << QByteArray("{\"type\":\"x\"") << true << Outcome::Malformed;
        QTest::newRow("array") << QByteArray("[{\"type\":\"x\"}]") << true << Outcome::Malformed;
        QTest::newRow("envelope without a session")
            << PeerMessageCodec::envelope(blob) << false << Outcome::NoSession;
        QTest::newRow("envelope of another session")
            << PeerMessageCodec::envelope(blob) << true << Outcome::AuthenticationFailed;
        QTest::newRow("envelope without data")
            << QByteArray("{\"type\":\"encrypted\"}") << true << Outcome::AuthenticationFailed;
        // Shaped like the writer's envelope at both ends, but not JSON.
        const QByteArray broken("{\"data\":\"AAAA\"AAAA\",\"type\":\"encrypted\"}");
        QTest::newRow("broken envelope") << broken << true << Outcome::Malformed;
        QTest::newRow("broken envelope without a session") << broken << false << Outcome::Malformed;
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
        QVERIFY(decoded.message.isEmpty());
        QVERIFY(!decoded.error.isEmpty());
    }

    void tamperedEnvelopeOfTheRightSessionIsRefused()
    {
        CipherPair ends = CipherPair::exchanged();
        QByteArray raw = QByteArray::fromBase64(ends.first->encrypt(compact(sampleMessage), 1));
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
        QByteArray payload(3 * LongTextJsonReader::MinimumLiftedBytes + 1, Qt::Uninitialized);
        for (qsizetype index = 0; index < payload.size(); ++index) {
            payload[index] = char(index * 7 + index / 251);
        }
        const QByteArray base64 = payload.toBase64();
        const QJsonObject chunk { { "type", "attachment_chunk" }, { "data", QString::fromLatin1(base64) },
            { "chunkIndex", 4 }, { "fileId", "f\u00e9 \"q\"" }, { "meta", QJsonObject { { "n", 1.5 } } } };
        const QByteArray sealed = PeerMessageCodec::encode(chunk, ends.first.get(), 1);
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(sealed, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::Unwrapped);
        const std::optional<QByteArrayView> data = decoded.message.plainText(QLatin1String("data"));
        QVERIFY(data);
        QCOMPARE(data->toByteArray(), base64);
        QCOMPARE(decoded.message.value(QLatin1String("fileId")), chunk.value(QLatin1String("fileId")));
        QCOMPARE(CompactJson::write(decoded.message.object()), CompactJson::write(chunk));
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
        QTest::newRow("garbage after the object") << QByteArray("{\"data\":\"" + big + "\"}}");
        QTest::newRow("long member without a value") << QByteArray("{\"" + big + "\"}");
    }
    void payloadThatIsNotAnObjectIsRefused()
    {
        QFETCH(QByteArray, plaintext);
        CipherPair ends = CipherPair::exchanged();
        const QByteArray sealed = PeerMessageCodec::envelope(ends.first->encrypt(plaintext, 1));
        const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(sealed, ends.second.get());
        QCOMPARE(decoded.outcome, Outcome::AuthenticationFailed);
        QVERIFY(decoded.error.startsWith(QLatin1String("decrypted payload: ")));
        QVERIFY(decoded.message.isEmpty());
    }

    void nestedEnvelopesAreUnwrappedUpToTheLimit()
    {
        CipherPair ends = CipherPair::exchanged();
        QByteArray frame = compact(sampleMessage);
        for (int depth = 1; depth <= PeerMessageCodec::MaximumEnvelopeDepth; ++depth) {
            frame = PeerMessageCodec::envelope(ends.first->encrypt(frame, 1));
            const PeerMessageCodec::Decoded decoded = PeerMessageCodec::decode(frame, ends.second.get());
            QCOMPARE(decoded.outcome, Outcome::Unwrapped);
            QCOMPARE(decoded.message, sampleMessage);
        }
        frame = PeerMessageCodec::envelope(ends.first->encrypt(frame, 1));
        QCOMPARE(PeerMessageCodec::decode(frame, ends.second.get()).outcome, Outcome::TooDeep);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerMessageCodec)
#include "tst_peermessagecodec.moc"
