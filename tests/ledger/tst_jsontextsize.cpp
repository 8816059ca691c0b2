// The store bounds what peers' waiting transactions hold by this count: it must never come out
// below the compact text Qt writes, or a flood could hold more than its share. Only numbers
// may be counted high, each at most by the longest text a number can take.

#include "ledger/jsontextsize.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <limits>

// Each row feeds one JSON object to JsonTextSize::of and to QJsonDocument's compact writer, then
// bounds the count from both sides. The data function also states how many numeric values the
// object holds, and only those widen the upper bound. A row with no numbers therefore passes only
// if the count equals the written size exactly.
class TestJsonTextSize : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void neverBelowTheWrittenText_data();
    void neverBelowTheWrittenText();
};

void TestJsonTextSize::neverBelowTheWrittenText_data()
{
    QTest::addColumn<QJsonObject>("data");
    // Must match the numeric values in the row, nested ones included: set too high, it would let
    // an overcount of strings or punctuation pass.
    QTest::addColumn<int>("numbers");

    // Together these two halves encode one emoji; each alone is invalid UTF-16, so the count must
    // still agree with what Qt writes in its place.
    const QChar loneHigh(char16_t(0xd83d));
    const QChar loneLow(char16_t(0xde00));
    QTest::newRow("empty") << QJsonObject {} << 0;
    QTest::newRow("an invitation") << QJsonObject { { "communityId", "bench" }, { "userId", "a1a1a1a1a1a1a1a1" },
        { "role", 1 } } << 1;
    QTest::newRow("nested objects and arrays")
        << QJsonObject { { "a", QJsonObject { { "b", QJsonArray { QJsonObject {}, QJsonArray {}, "c", true } } } },
               { "d", QJsonArray { QJsonArray { QJsonArray { false, QJsonValue::Null } } } } }
        << 0;
    // The expected size is 100011 bytes: 100000 for the text and 11 for the braces, quotes, colon
    // and key.
    QTest::newRow("long string") << QJsonObject { { "text", QString(100000, QLatin1Char('x')) } } << 0;
    QTest::newRow("escapes") << QJsonObject { { "quote\"key\\", "a\"b\\c\nd\te\rf\bg\fh" },
        { "controls", QString(QChar(0x01)) + QChar(0x1f) + QChar(0x7f) } } << 0;
    QTest::newRow("beyond ASCII") << QJsonObject { { QString::fromUtf8("clé"), QString::fromUtf8("é€😀日本語") } } << 0;
    QTest::newRow("lone surrogate halves")
        << QJsonObject { { "high", QString(loneHigh) + QLatin1Char('a') }, { "low", QString(loneLow) },
               { "end", QStringLiteral("a") + loneHigh } }
        << 0;
    // Qt writes NaN as null, yet it still counts among the seven.
    QTest::newRow("numbers") << QJsonObject { { "max", -std::numeric_limits<double>::max() },
        { "tiny", -std::numeric_limits<double>::denorm_min() },
        { "smallest normal", -std::numeric_limits<double>::min() }, { "third", 1.0 / 3.0 },
        { "int64", std::numeric_limits<qint64>::min() }, { "nan", std::numeric_limits<double>::quiet_NaN() },
        { "zero", 0 } } << 7;
}

void TestJsonTextSize::neverBelowTheWrittenText()
{
    QFETCH(QJsonObject, data);
    QFETCH(int, numbers);

    const qsizetype written = QJsonDocument(data).toJson(QJsonDocument::Compact).size();
    const qsizetype counted = JsonTextSize::of(data);
    QVERIFY2(counted >= written, qPrintable(QStringLiteral("%1 < %2").arg(counted).arg(written)));
    QVERIFY2(counted <= written + numbers * JsonTextSize::LongestNumber,
        qPrintable(QStringLiteral("%1 > %2").arg(counted).arg(written)));
}

ZIROVA_TEST_GUILESS_MAIN(TestJsonTextSize)
#include "tst_jsontextsize.moc"
