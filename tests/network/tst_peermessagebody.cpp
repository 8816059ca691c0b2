/*
 * Checks PeerMessageBody against QJsonDocument, which serves as the reference for every row. Each
 * text is given to both: where the parser fails or finds no object, read must refuse with an
 * error, and otherwise each member, the whole object and the emptiness must agree. Long strings
 * get most of the rows, because plainText may hand out their bytes straight from the received
 * text, which is right only if those bytes equal the decoded value. Single members are asked on
 * fresh copies before the whole object is requested.
 */
#include "network/peermessagebody.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonParseError>

// A body read from received text must answer every question as the object the JSON parser
// makes of that text, whichever member is asked first; the bytes it hands out plainly must be
// the member's own characters.
class TestPeerMessageBody : public QObject
{
    Q_OBJECT

    static QByteArray longText(char fill = 'Q')
    {
        // Exceeds the reader's threshold by 100 bytes. The fill is a plain letter, so the text
        // needs no escaping; two different fills make a mix-up of two long values visible.
        return QByteArray(LongTextJsonReader::MinimumLiftedBytes + 100, fill);
    }

private Q_SLOTS:
    // An empty plainKey only means that plain bytes are not demanded. If they are offered all the
    // same, they are still compared with the parser's value.
    void answersAsTheParser_data()
    {
        QTest::addColumn<QByteArray>("text");
        // The member whose characters must come straight from the text; empty for none.
        QTest::addColumn<QString>("plainKey");
        const QByteArray big = longText();
        const QByteArray other = longText('w');
        QTest::newRow("short message") << QByteArray("{\"type\":\"ping\",\"n\":1}") << QString();
        QTest::newRow("chunk") << QByteArray("{\"data\":\"" + big + "\",\"seq\":3,\"type\":\"chunk\"}")
                               << QStringLiteral("data");
        // The characters between the quotes differ from the decoded value here, so handing them
        // out as they stand would be wrong.
        QTest::newRow("escaped long value")
            << QByteArray("{\"data\":\"" + big + "\\/\\\"\\n\",\"type\":\"chunk\"}") << QString();
        QTest::newRow("long values nested")
            << QByteArray("{\"a\":{\"b\":[\"" + big + "\",{\"c\":\"" + other + "\"}]},\"data\":\"" + other + "\"}")
            << QStringLiteral("data");
        // For a repeated name the answer must be the value the parser keeps, whichever of the two
        // is long.
        QTest::newRow("long then short duplicate")
            << QByteArray("{\"data\":\"" + big + "\",\"data\":\"short\"}") << QString();
        QTest::newRow("short then long duplicate")
            << QByteArray("{\"data\":\"short\",\"data\":\"" + big + "\"}") << QStringLiteral("data");
        QTest::newRow("two long duplicates")
            << QByteArray("{\"data\":\"" + big + "\",\"data\":\"" + other + "\"}") << QStringLiteral("data");
        // A long string in the place of a name must not be taken for a value.
        QTest::newRow("long member name")
            << QByteArray("{\"" + big + "\":1,\"data\":\"" + other + "\"}") << QStringLiteral("data");
        // The escape is U+0001 followed by the digit 0, a string of two characters. It must come
        // back as such, even beside a long value.
        QTest::newRow("placeholder written by the sender")
            << QByteArray("{\"data\":\"" + big + "\",\"p\":\"\\u00010\"}") << QString();
        // The two bytes are one character in UTF-8, whose Latin-1 form is a single byte, so the
        // raw bytes are not the value's Latin-1 text.
        QTest::newRow("long value beyond ASCII")
            << QByteArray("{\"data\":\"" + big + "\xc3\xa9\",\"n\":1}") << QString();
        QTest::newRow("white space") << QByteArray(" {\n \"data\" : \"" + big + "\" ,\n\"z\":[ ] } ")
                                     << QStringLiteral("data");
        // The parser accepts this text, so the refusal has to come from the check for an object.
        QTest::newRow("not an object") << QByteArray("[\"" + big + "\"]") << QString();
        QTest::newRow("broken after a long value") << QByteArray("{\"data\":\"" + big + "\",\"x\":}") << QString();
        QTest::newRow("unterminated long value") << QByteArray("{\"data\":\"" + big) << QString();
        QTest::newRow("trailing garbage") << QByteArray("{\"data\":\"" + big + "\"} x") << QString();
    }
    void answersAsTheParser()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, plainKey);
        QJsonParseError parseError;
        const QJsonDocument expected = QJsonDocument::fromJson(text, &parseError);
        QString error;
        const std::optional<PeerMessageBody> body = PeerMessageBody::read(text, &error);
        if (parseError.error != QJsonParseError::NoError || !expected.isObject()) {
            QVERIFY(!body);
            QVERIFY(!error.isEmpty());
            return;
        }
        QVERIFY(body);
        const QJsonObject object = expected.object();
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QString key = it.key();
            // A fresh copy per member: each is read before anything built the whole object.
            const PeerMessageBody fresh = *body;
            // Both ways of naming a member must agree. Turning the key into Latin-1 loses nothing,
            // as the names in the rows are ASCII.
            QCOMPARE(fresh.value(key), it.value());
            QCOMPARE(fresh.value(QLatin1StringView(key.toLatin1())), it.value());
            QVERIFY(fresh.contains(QLatin1StringView(key.toLatin1())));
            // The temporary key is gone once plain is set, so the view must not point into it;
            // fresh lives on until the comparison is done.
            if (const std::optional<QByteArrayView> plain = fresh.plainText(QLatin1StringView(key.toLatin1()))) {
                QCOMPARE(plain->toByteArray(), it.value().toString().toLatin1());
            }
        }
        if (!plainKey.isEmpty()) {
            QVERIFY(body->plainText(QLatin1StringView(plainKey.toLatin1())));
        }
        QVERIFY(!body->value(QLatin1String("missing")).isString());
        // Asked last on body, after the single lookups, so that those are not answered from an
        // object built for this call.
        QCOMPARE(body->object(), object);
        QCOMPARE(body->isEmpty(), object.isEmpty());
    }

    // A body made from an object has no received text to point into, so even a long plain value
    // has no bytes to hand out.
    void objectBodyHasNoText()
    {
        const QJsonObject object { { "data", QString::fromLatin1(longText()) } };
        const PeerMessageBody body(object);
        QCOMPARE(body.object(), object);
        QVERIFY(!body.plainText(QLatin1String("data")));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPeerMessageBody)
#include "tst_peermessagebody.moc"
