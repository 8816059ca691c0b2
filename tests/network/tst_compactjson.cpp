#include "network/compactjson.h"
#include "network/jsontextbytes.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

#include <algorithm>

namespace {

QString randomText(QRandomGenerator& random)
{
    // Every kind of code unit a writer treats differently: controls, quotes, backslashes,
    // ASCII, Latin-1, other BMP characters, surrogate pairs and lone surrogates.
    static const QList<char16_t> specials { 0x00, 0x01, 0x08, 0x09, 0x0a, 0x0c, 0x0d, 0x1f, 0x20, u'"', u'\\',
        u'/', 0x7f, 0x80, 0xe9, 0x7ff, 0x800, 0x20ac, 0xfeff, 0xfffd, 0xffff, 0xd83d, 0xde00, 0xdc00 };
    QString text;
    const int length = int(random.bounded(60));
    for (int index = 0; index < length; ++index) {
        const quint32 pick = random.bounded(4u);
        if (pick == 0) {
            text.append(QChar(specials.at(random.bounded(specials.size()))));
        } else if (pick == 1) {
            text.append(QChar(char16_t(random.bounded(0x10000u))));
        } else {
            text.append(QChar(char16_t(0x20 + random.bounded(0x5fu))));
        }
    }
    return text;
}

QJsonValue randomValue(QRandomGenerator& random, int depth)
{
    switch (random.bounded(depth > 2 ? 5 : 7)) {
    case 0:
        return randomText(random);
    case 1:
        return double(qint64(random.generate64() % 2000000000000000) - 1000000000000000)
            / double(1 + random.bounded(1000));
    case 2:
        return qint64(random.generate64() % 9007199254740992) - 4503599627370496;
    case 3:
        return random.bounded(2) == 1;
    case 4:
        return QJsonValue();
    case 5: {
        QJsonArray array;
        for (int index = int(random.bounded(4)); index > 0; --index) {
            array.append(randomValue(random, depth + 1));
        }
        return array;
    }
    default: {
        QJsonObject object;
        for (int index = int(random.bounded(4)); index > 0; --index) {
            object.insert(randomText(random), randomValue(random, depth + 1));
        }
        return object;
    }
    }
}

// A message of a few random members, none of them named key.
QJsonObject randomMessageWithout(QRandomGenerator& random, const QString& key)
{
    QJsonObject message;
    for (int member = int(random.bounded(6)); member > 0; --member) {
        message.insert(randomText(random), randomValue(random, 0));
    }
    message.remove(key);
    return message;
}

} // namespace

class TestCompactJson : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The wire form must read back as the message that was sent, whatever it holds; being
    // byte for byte Qt's own form also keeps hashes over either the same.
    void writesExactlyWhatQtWrites()
    {
        QRandomGenerator random(424242);
        for (int round = 0; round < 3000; ++round) {
            QJsonObject message;
            for (int member = int(random.bounded(6)); member > 0; --member) {
                message.insert(randomText(random), randomValue(random, 0));
            }
            const QByteArray expected = QJsonDocument(message).toJson(QJsonDocument::Compact);
            const QByteArray written = CompactJson::write(message);
            if (written != expected) {
                QFAIL(qPrintable(
                    QStringLiteral("differs for %1:\n%2\n%3")
                        .arg(round)
                        .arg(QString::fromLatin1(expected.toHex()), QString::fromLatin1(written.toHex()))));
            }
        }
    }

    // A member whose elements are texts written already lands where key order puts it, and
    // the whole is what Qt writes for the object holding that array.
    void splicedArrayIsWhatQtWrites()
    {
        QRandomGenerator random(777);
        for (int round = 0; round < 1000; ++round) {
            const QString key = randomText(random);
            const QJsonObject message = randomMessageWithout(random, key);
            QJsonArray array;
            QList<QByteArray> texts;
            for (int element = int(random.bounded(4)); element > 0; --element) {
                const QJsonValue value = randomValue(random, 0);
                array.append(value);
                const QByteArray wrapped = QJsonDocument(QJsonArray { value }).toJson(QJsonDocument::Compact);
                texts.append(wrapped.mid(1, wrapped.size() - 2));
            }
            QJsonObject whole = message;
            whole.insert(key, array);
            const QByteArray expected = QJsonDocument(whole).toJson(QJsonDocument::Compact);
            const QByteArray written = CompactJson::writeWithTextArray(message, key, texts);
            if (written != expected) {
                QFAIL(qPrintable(QStringLiteral("differs for %1:\n%2\n%3")
                                     .arg(round)
                                     .arg(QString::fromUtf8(expected), QString::fromUtf8(written))));
            }
        }
    }

    // A string member given as Latin-1 bytes (a chunk's Base64) lands where key order puts it,
    // and the whole is what Qt writes for the object holding QString::fromLatin1 of the bytes,
    // whatever the bytes are; reading it back as bytes gives them again whenever they are
    // ASCII, and nothing (the caller's usual way) otherwise.
    void latin1MemberIsWhatQtWritesAndReadsBack()
    {
        QRandomGenerator random(5150);
        for (int round = 0; round < 1000; ++round) {
            const QString key = randomText(random);
            const QJsonObject message = randomMessageWithout(random, key);
            QByteArray bytes(qsizetype(random.bounded(round % 10 == 0 ? 70000u : 200u)), Qt::Uninitialized);
            const bool plain = round % 3 != 0;
            for (char& byte : bytes) {
                byte = char(plain ? 0x20 + random.bounded(0x5fu) : random.bounded(256u));
            }
            QJsonObject whole = message;
            whole.insert(key, QString::fromLatin1(bytes));
            const QByteArray expected = QJsonDocument(whole).toJson(QJsonDocument::Compact);
            const QByteArray written = CompactJson::writeWithLatin1String(message, key, bytes);
            if (written != expected) {
                QFAIL(qPrintable(
                    QStringLiteral("differs for %1:\n%2\n%3")
                        .arg(round)
                        .arg(QString::fromLatin1(expected.toHex()), QString::fromLatin1(written.toHex()))));
            }
            const QJsonObject received = QJsonDocument::fromJson(written).object();
            const std::optional<QByteArray> read = JsonTextBytes::ascii(received, key);
            const bool ascii
                = std::all_of(bytes.cbegin(), bytes.cend(), [](char byte) { return uchar(byte) < 0x80; });
            if (read) {
                QCOMPARE(*read, received.value(key).toString().toLatin1());
            }
            if (ascii && !bytes.contains('?')) {
                QVERIFY2(read.has_value(), qPrintable(QString::number(round)));
            } else if (!ascii) {
                QVERIFY2(!read.has_value(), qPrintable(QString::number(round)));
            }
        }
        // Not a string, or no such member: nothing.
        QVERIFY(!JsonTextBytes::ascii(QJsonObject { { "data", 12 } }, QStringLiteral("data")));
        QVERIFY(!JsonTextBytes::ascii(QJsonObject { { "other", "x" } }, QStringLiteral("data")));
    }

    // A string's bytes are given only when they are the string: Qt writes half a surrogate
    // pair as "?" in the form they are read from, which must not pass for the text. (A string
    // with a question mark may be left to the usual way.)
    void asciiBytesAreOnlyEverTheString_data()
    {
        QTest::addColumn<QString>("text");
        const QString run(70, QChar(u'b'));
        QTest::newRow("plain") << run;
        QTest::newRow("question mark") << run + QStringLiteral("?") + run;
        QTest::newRow("half a pair") << QString(QChar(0xd800));
        QTest::newRow("half a pair after a long run") << run + QChar(0xdc00) + QStringLiteral("?");
        QTest::newRow("question mark, then half a pair") << QStringLiteral("a?") + run + QChar(0xd83d);
        QTest::newRow("beyond ascii") << run + QStringLiteral("\u00e9");
    }
    void asciiBytesAreOnlyEverTheString()
    {
        QFETCH(QString, text);
        const std::optional<QByteArray> read
            = JsonTextBytes::ascii(QJsonObject { { "data", text } }, QStringLiteral("data"));
        const bool ascii = std::all_of(text.cbegin(), text.cend(), [](QChar unit) { return unit.unicode() < 0x80; });
        if (read) {
            QVERIFY(ascii);
            QCOMPARE(*read, text.toLatin1());
        } else {
            QVERIFY(!ascii || text.contains(u'?'));
        }
    }

    // Long text is copied in blocks: a special unit at any place in or after a block, and
    // at the very end, must still be written as Qt writes it.
    void writesLongTextWithASpecialAnywhere()
    {
        const QList<char16_t> specials { 0x00, 0x1f, u'"', u'\\', 0x7f, 0x80, 0xe9, 0x20ac, 0xd83d, 0xde00 };
        QString plain;
        for (int index = 0; plain.size() < 70; ++index) {
            const QChar unit(char16_t(0x20 + (index * 7) % 0x5f));
            if (unit != u'"' && unit != u'\\') {
                plain.append(unit);
            }
        }
        for (const char16_t special : specials) {
            for (int position = 0; position <= plain.size(); ++position) {
                QString text = plain;
                text.insert(position, QChar(special));
                const QJsonObject message { { QStringLiteral("data"), text } };
                QCOMPARE(CompactJson::write(message), QJsonDocument(message).toJson(QJsonDocument::Compact));
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestCompactJson)
#include "tst_compactjson.moc"
