/*
 * Runs a table of JSON texts through both LongTextJsonReader and QJsonDocument and compares
 * document, error and offset. Qt's result is computed for each row, so a row holds only its input,
 * and a new case needs no expected value. Most rows carry a string longer than MinimumLiftedBytes
 * and put something awkward inside, beside or after it.
 */
#include "network/longtextjsonreader.h"
#include "zirovatest.h"

#include <QJsonParseError>

// The reader must give what QJsonDocument gives for every text: the same document, and for
// broken text the same error at the same offset.
class TestLongTextJsonReader : public QObject
{
    Q_OBJECT

    static QByteArray longText(char fill = 'Q')
    {
        // The 100 bytes to spare keep a value above the minimum even when a row cuts a few off.
        return QByteArray(LongTextJsonReader::MinimumLiftedBytes + 100, fill);
    }

private Q_SLOTS:
    void agreesWithQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        const QByteArray big = longText();
        QTest::newRow("short message") << QByteArray("{\"type\":\"ping\",\"n\":1}");
        QTest::newRow("long value") << QByteArray("{\"data\":\"" + big + "\",\"type\":\"chunk\",\"seq\":3}");
        // Different fill characters make it show if the two long values change places.
        QTest::newRow("two long values and nesting")
            << QByteArray("{\"a\":{\"b\":[\"" + big + "\",1,true,null,{\"c\":\"" + longText('x') + "\"}]},\"d\":2.5}");
        QTest::newRow("long member name") << QByteArray("{\"" + big + "\":1,\"k\":\"" + big + "\"}");
        QTest::newRow("long value with an escape")
            << QByteArray("{\"data\":\"" + big + "\\\"quoted\\\" \\\\ \\n\",\"x\":1}");
        QTest::newRow("long value with non-ASCII") << QByteArray("{\"data\":\"" + big + "\xc3\xa9" + "\"}");
        QTest::newRow("long value of placeholder shape")
            << QByteArray("{\"data\":\"" + big + "\",\"p\":\"\\u00010\"}");
        QTest::newRow("duplicate members") << QByteArray("{\"data\":\"" + big + "\",\"data\":\"short\"}");
        QTest::newRow("top-level array") << QByteArray("[\"" + big + "\",\"" + big + "\"]");
        QTest::newRow("white space around") << QByteArray(" {\n \"data\" : \"" + big + "\" ,\n\"z\":[ ] } ");
        // The error lies behind the long value, so its offset has to be counted in the original
        // text.
        QTest::newRow("broken after a long value") << QByteArray("{\"data\":\"" + big + "\",\"x\":}");
        QTest::newRow("unterminated long value") << QByteArray("{\"data\":\"" + big);
        QTest::newRow("control character in a long value")
            << QByteArray("{\"data\":\"" + big + "\x01" + "\"}");
        QTest::newRow("long value with every simple escape")
            << QByteArray("{\"html\":\"<p class=\\\"a\\\">" + big + "</p>\\n\\r\\t\\b\\f\\/\\\\\",\"x\":1}");
        // The value ends in two backslashes and a quote. Judging the quote by the byte before it
        // would take it for an escaped one and read on past the end.
        QTest::newRow("long value ending in an escaped backslash")
            << QByteArray("{\"html\":\"" + big + "\\\\\",\"x\":\"\\\\\"}");
        QTest::newRow("long value with a unicode escape")
            << QByteArray("{\"html\":\"" + big + "\\u00e9\\n\"}");
        QTest::newRow("long value with an unknown escape") << QByteArray("{\"html\":\"" + big + "\\x\\n\"}");
        // Inside the long value the backslash is itself escaped, so u00010 is plain text there,
        // while the member p holds the real U+0001.
        QTest::newRow("long value with an escaped placeholder")
            << QByteArray("{\"html\":\"" + big + "\\\\u00010\\n\",\"p\":\"\\u00010\"}");
        QTest::newRow("long value with DEL") << QByteArray("{\"data\":\"" + big + "\x7f" + "\"}");
        // The byte 0xff cannot occur in UTF-8. It comes last in a value of MinimumLiftedBytes + 96
        // bytes.
        QTest::newRow("long value with a high byte at a block's end")
            << QByteArray("{\"data\":\"" + big.left(big.size() - 5) + "\xff" + "\"}");
        QTest::newRow("long plain value beside an escaped one")
            << QByteArray("{\"a\":[\"" + big + "\",\"" + big + "\\n\"],\"b\":\"" + longText('z') + "\"}");
        // 17 lengths in a row cover every remainder modulo 16, so the closing quote falls at each
        // position within a block of 16 bytes.
        for (int extra = 0; extra < 17; ++extra) {
            QTest::addRow("long value of length %d", int(big.size()) + extra)
                << QByteArray("{\"data\":\"" + big + QByteArray(extra, 'w') + "\"}");
        }
        QTest::newRow("trailing garbage") << QByteArray("{\"data\":\"" + big + "\"} x");
    }
    void agreesWithQt()
    {
        QFETCH(QByteArray, text);
        QJsonParseError expectedError;
        const QJsonDocument expected = QJsonDocument::fromJson(text, &expectedError);
        QJsonParseError error;
        const QJsonDocument document = LongTextJsonReader::fromJson(text, &error);
        // The errors are compared first, as a failed QCOMPARE ends the row: for broken text they
        // tell more than two differing documents.
        QCOMPARE(error.error, expectedError.error);
        QCOMPARE(error.offset, expectedError.offset);
        QCOMPARE(document, expected);
        QCOMPARE(document.toJson(QJsonDocument::Compact), expected.toJson(QJsonDocument::Compact));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLongTextJsonReader)
#include "tst_longtextjsonreader.moc"
