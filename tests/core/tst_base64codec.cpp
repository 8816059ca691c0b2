#include "core/base64codec.h"
#include "zirovatest.h"

#include <QRandomGenerator>

namespace {

QByteArray randomBytes(QRandomGenerator& random, int length)
{
    QByteArray bytes(length, Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = char(random.bounded(256));
    }
    return bytes;
}

} // namespace

class TestBase64Codec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void agreesWithQtForEveryLength()
    {
        QRandomGenerator random(7);
        for (int length = 0; length < 200; ++length) {
            const QByteArray bytes = randomBytes(random, length);
            const QByteArray text = Base64Codec::encode(bytes);
            QCOMPARE(text, bytes.toBase64());
            QCOMPARE(Base64Codec::decode(text), std::optional<QByteArray>(bytes));
            QCOMPARE(Base64Codec::decode(bytes.toBase64(QByteArray::OmitTrailingEquals)),
                std::optional<QByteArray>(bytes));
        }
    }

    // A text made piece by piece, each a multiple of 3 bytes but the last, is the whole's text.
    void piecesJoinIntoTheTextOfTheWhole()
    {
        QRandomGenerator random(11);
        for (int length = 0; length < 200; ++length) {
            const QByteArray bytes = randomBytes(random, length);
            QByteArray text(((length + 2) / 3) * 4, '?');
            qsizetype offset = 0;
            while (offset < length) {
                const qsizetype piece = qMin<qsizetype>(3 * random.bounded(1, 12), length - offset);
                Base64Codec::encodeInto(QByteArrayView(bytes).sliced(offset, piece), text.data() + offset / 3 * 4);
                offset += piece;
            }
            QCOMPARE(text, bytes.toBase64());
        }
    }

    // Long texts are decoded 32 or 16 characters at a time; a foreign byte must be caught
    // wherever it sits in such a group, and whatever its value.
    void refusesAForeignByteAnywhereInALongText()
    {
        const QByteArray alphabet("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
        QByteArray valid;
        for (int index = 0; index < 96; ++index) {
            valid.append(alphabet.at((index * 7) % 64));
        }
        QVERIFY(Base64Codec::decode(valid).has_value());
        for (int value = 0; value < 256; ++value) {
            if (alphabet.contains(char(value))) {
                continue;
            }
            for (int position = 0; position < 64; ++position) {
                QByteArray text = valid;
                text[position] = char(value);
                if (Base64Codec::decode(text).has_value()) {
                    QFAIL(qPrintable(QStringLiteral("byte %1 at %2 was accepted").arg(value).arg(position)));
                }
            }
        }
    }

    void refusesWhatNoEncoderWrites_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("character outside the alphabet") << QByteArray("QU!D");
        QTest::newRow("URL-safe alphabet") << QByteArray("QU-_");
        QTest::newRow("white space") << QByteArray("QUJD\nREVG");
        QTest::newRow("padding in the middle") << QByteArray("QQ==QUJD");
        QTest::newRow("three padding characters") << QByteArray("Q===");
        QTest::newRow("one character too many") << QByteArray("QUJDR");
        QTest::newRow("high byte") << QByteArray("QUJ\xc3");
    }
    void refusesWhatNoEncoderWrites()
    {
        QFETCH(QByteArray, text);
        QVERIFY(!Base64Codec::decode(text).has_value());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestBase64Codec)
#include "tst_base64codec.moc"
