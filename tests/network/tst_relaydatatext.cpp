/*
 * Checks that relay messages composed directly as text agree with the general JSON writer, and
 * that the matching reader accepts that one form only. The first test composes a message, compares
 * it byte for byte with the writer's output, reads it back, then composes it again through a
 * callback that appends the blob. The second takes a composed message, damages or rearranges it in
 * one way per row, and expects the reader to return no value. Such a result only means that the
 * text goes to the parser; it says nothing about whether the JSON is valid.
 */
#include "network/compactjson.h"
#include "network/relaydatatext.h"
#include "zirovatest.h"

#include <QJsonDocument>

// Relay traffic read and written as text must mean exactly what the JSON parser and writer
// make of it; whatever is not in that one form is left to the parser.
class TestRelayDataText : public QObject
{
    Q_OBJECT

private:
    // The reference message. QJsonObject keeps its keys sorted, so the order written here does not
    // matter: the writer puts payload first and type last, as compose() must.
    static QJsonObject relayData(const QString& sessionId, const QByteArray& blob)
    {
        return QJsonObject { { "type", "relay_data" }, { "sessionId", sessionId },
            { "payload", QJsonObject { { "type", "encrypted" }, { "data", QString::fromLatin1(blob) } } } };
    }

private Q_SLOTS:
    void composedTextIsTheCompactJsonOfTheMessage_data()
    {
        QTest::addColumn<QString>("sessionId");
        QTest::addColumn<QByteArray>("blob");
        QByteArray longBlob(300 * 1024, 'A');
        // A step of 3 against five characters visits each of them: indexes 0, 3, 6, 9, 12 give
        // '+', 'z', '/', '=', '9'. Padding thus also stands in the middle, so the blob has the
        // right alphabet but is no proper base64, and read() must still return it unchanged.
        for (qsizetype index = 0; index < longBlob.size(); index += 3) {
            longBlob[index] = "+/9z="[index % 5];
        }
        QTest::newRow("uuid, short blob") << "5d0b3a9e-3c1f-4a7e-9d55-0c1b2a3d4e5f" << QByteArray("AAEC");
        QTest::newRow("empty blob") << "abc" << QByteArray();
        QTest::newRow("long blob") << "5d0b3a9e-3c1f-4a7e-9d55-0c1b2a3d4e5f" << longBlob;
    }
    void composedTextIsTheCompactJsonOfTheMessage()
    {
        QFETCH(QString, sessionId);
        QFETCH(QByteArray, blob);
        const QByteArray text = RelayDataText::compose(sessionId, blob);
        QCOMPARE(text, CompactJson::write(relayData(sessionId, blob)));
        const auto view = RelayDataText::read(text);
        QVERIFY(view.has_value());
        QCOMPARE(view->sessionId, sessionId);
        QCOMPARE(view->blob.toByteArray(), blob);
        // A blob sealed in place gives the same text; one that cannot be sealed gives none.
        const auto appendBlob = [&blob](QByteArray& out) {
            out.append(blob);
            return true;
        };
        QCOMPARE(RelayDataText::compose(sessionId, blob.size(), appendBlob), text);
        // The false must empty the result on its own. In the row with an empty blob, appending
        // nothing and returning true is a valid message.
        QVERIFY(RelayDataText::compose(sessionId, blob.size(), [](QByteArray&) { return false; }).isEmpty());
    }

    // Each of these is valid JSON (or not JSON at all) that the parser must judge.
    void otherFormsAreLeftToTheParser_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The rows below copy this text and replace parts of it. A pattern that no longer occurs
        // would leave the message readable, and its row would fail instead of passing unnoticed.
        const QByteArray good = RelayDataText::compose("id-1", "QUJD");
        QTest::newRow("members in another order") << QByteArray(
            R"({"type":"relay_data","sessionId":"id-1","payload":{"data":"QUJD","type":"encrypted"}})");
        QTest::newRow("a further member") << QByteArray(
            R"({"payload":{"data":"QUJD","type":"encrypted"},"sessionId":"id-1","type":"relay_data","x":1})");
        QTest::newRow("key exchange payload") << QByteArray(
            R"({"payload":{"pubkey":"QUJD","type":"key_exchange"},"sessionId":"id-1","type":"relay_data"})");
        QTest::newRow("another type") << QByteArray(good).replace("relay_data", "relay_close");
        QTest::newRow("spaces") << QByteArray(good).replace(":", ": ");
        QTest::newRow("trailing space") << good + ' ';
        // The escape stands for J, so a parser would still see QUJD. The raw bytes differ from the
        // blob they mean, which a reader that hands out bytes as they stand cannot express.
        QTest::newRow("escape in the blob") << QByteArray(good).replace("QUJD", "QU\\u004aD");
        QTest::newRow("control byte in the blob") << QByteArray(good).replace("QUJD", "QU\x01JD");
        QTest::newRow("space in the blob") << QByteArray(good).replace("QUJD", "QU JD");
        QTest::newRow("non-ASCII in the blob") << QByteArray(good).replace("QUJD", "QU\xc3\xa9JD");
        // The bad byte is the 4097th, just past a multiple of 16, 32 and 64, so a check that works
        // in blocks must also cover the remainder.
        QTest::newRow("long blob, one bad byte at the end")
            << QByteArray(good).replace("QUJD", QByteArray(4096, 'Q') + '\x7f');
        // Here the bad byte is at index 2048 of 4096, at the start of a block and with good bytes
        // on both sides.
        QTest::newRow("long blob, one bad byte in the middle")
            << QByteArray(good).replace("QUJD", QByteArray(2048, 'Q') + '.' + QByteArray(2047, 'Q'));
        QTest::newRow("escape in the id") << QByteArray(good).replace("id-1", "id\\n1");
        QTest::newRow("space in the id") << QByteArray(good).replace("id-1", "id 1");
        QTest::newRow("empty id") << QByteArray(good).replace("id-1", "");
        // One character above the limit, the shortest id that is too long.
        QTest::newRow("overlong id") << QByteArray(good).replace(
            "id-1", QByteArray(RelayDataText::MaximumSessionIdLength + 1, 'a'));
        QTest::newRow("truncated") << good.chopped(1);
    }
    void otherFormsAreLeftToTheParser()
    {
        QFETCH(QByteArray, text);
        QVERIFY(!RelayDataText::read(text).has_value());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRelayDataText)
#include "tst_relaydatatext.moc"
