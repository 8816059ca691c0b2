/*
 * Tests that JsonSyntaxCheck::isObjectWithMembers accepts only what QJsonDocument reads as an
 * object with at least one member. A table fixes the verdict for chosen texts, and a sweep damages
 * a sample block at each byte position in turn. Both draw on blockLikeText() for the sample and on
 * qtReadsObjectWithMembers() for Qt's opinion. The sweep looks in one direction only: refusing a
 * text that Qt would read is allowed, accepting one that it would not is a failure.
 */
#include "network/jsonsyntaxcheck.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

namespace {

// A text that Qt cannot parse gives a null document, for which isObject() is false, so the parse
// error needs no check of its own.
bool qtReadsObjectWithMembers(const QByteArray& text)
{
    const QJsonDocument document = QJsonDocument::fromJson(text);
    return document.isObject() && !document.object().isEmpty();
}

// A block-like text as the store writes it: nested arrays and objects, every kind of number
// Qt writes, escapes, and characters of two, three and four bytes in UTF-8.
QByteArray blockLikeText()
{
    // The \x01 in the quote member is a raw control character only in memory. toJson() writes it
    // as an escape, which is why the block is accepted while the row with the raw byte is refused.
    const QJsonObject transaction { { QStringLiteral("type"), 10 }, { QStringLiteral("amount"), -12.625 },
        { QStringLiteral("big"), 1e25 }, { QStringLiteral("timestamp"), qint64(1765000000123) },
        { QStringLiteral("data"),
            QJsonObject { { QStringLiteral("name"), QStringLiteral("Caf\u00e9 \u20ac \U0001F600") },
                { QStringLiteral("quote"), QStringLiteral("say \"hi\"\\ /\n\t\x01") },
                { QStringLiteral("empty"), QJsonArray() }, { QStringLiteral("none"), QJsonValue() },
                { QStringLiteral("yes"), true } } } };
    const QJsonObject block { { QStringLiteral("blockNumber"), 7 },
        { QStringLiteral("hash"), QStringLiteral("ab12") },
        { QStringLiteral("transactions"), QJsonArray { transaction, transaction } } };
    // The compact form has no space between tokens, so the damage done by the sweep falls on the
    // tokens themselves.
    return QJsonDocument(block).toJson(QJsonDocument::Compact);
}

} // namespace

class TestJsonSyntaxCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void judgesTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");

        QTest::newRow("stored block") << blockLikeText() << true;
        QTest::newRow("spaces around and inside") << QByteArray(" \r\n{ \"a\" : [ 1 , { } ] }\t") << true;
        QTest::newRow("escapes") << QByteArray(R"({"a":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})") << true;
        // The last number has 30 digits, too many for a 64-bit integer but well within the range
        // of a double, so it is accepted.
        QTest::newRow("numbers") << QByteArray(
            R"({"a":[0,-0,1.5,-2e10,3E+2,4e-3,123456789012345678901234567890]})")
                                 << true;
        QTest::newRow("literals") << QByteArray(R"({"a":true,"b":false,"c":null})") << true;

        // Refused by Qt as well.
        QTest::newRow("nothing") << QByteArray() << false;
        QTest::newRow("array") << QByteArray("[1]") << false;
        QTest::newRow("string") << QByteArray(R"("a")") << false;
        QTest::newRow("cut short") << blockLikeText().chopped(1) << false;
        QTest::newRow("cut in a string") << QByteArray(R"({"a":"bc)") << false;
        QTest::newRow("something after") << QByteArray(R"({"a":1}x)") << false;
        QTest::newRow("two objects") << QByteArray(R"({"a":1}{"b":2})") << false;
        QTest::newRow("no colon") << QByteArray(R"({"a" 1})") << false;
        QTest::newRow("comma at end") << QByteArray(R"({"a":1,})") << false;
        QTest::newRow("comma at end of array") << QByteArray(R"({"a":[1,]})") << false;
        QTest::newRow("bare key") << QByteArray(R"({a:1})") << false;
        QTest::newRow("unclosed array") << QByteArray(R"({"a":[1})") << false;
        QTest::newRow("leading zero") << QByteArray(R"({"a":01})") << false;
        QTest::newRow("bad literal") << QByteArray(R"({"a":tru})") << false;
        QTest::newRow("short unicode escape") << QByteArray(R"({"a":"\u12"})") << false;
        QTest::newRow("stray continuation byte") << QByteArray("{\"a\":\"\x80\"}") << false;
        // The lead byte c3 is followed directly by the closing quote, which must not be taken for
        // the missing continuation byte.
        QTest::newRow("cut UTF-8") << QByteArray("{\"a\":\"\xc3\"}") << false;
        QTest::newRow("overlong UTF-8") << QByteArray("{\"a\":\"\xc0\xaf\"}") << false;
        QTest::newRow("surrogate in UTF-8") << QByteArray("{\"a\":\"\xed\xa0\x80\"}") << false;
        QTest::newRow("past U+10FFFF") << QByteArray("{\"a\":\"\xf4\x90\x80\x80\"}") << false;

        // Refused where Qt may be lenient, or where its reading depends on the value.
        QTest::newRow("no members") << QByteArray("{}") << false;
        QTest::newRow("control character") << QByteArray("{\"a\":\"\x01\"}") << false;
        QTest::newRow("unknown escape") << QByteArray(R"({"a":"\a"})") << false;
        QTest::newRow("lone high surrogate") << QByteArray(R"({"a":"\ud800x"})") << false;
        QTest::newRow("lone low surrogate") << QByteArray(R"({"a":"\udc00"})") << false;
        // The largest double is about 1.8e308, so this number has the right form but no finite
        // value.
        QTest::newRow("exponent past a double") << QByteArray(R"({"a":1e400})") << false;
        QTest::newRow("point without digits") << QByteArray(R"({"a":1.})") << false;
        QTest::newRow("minus alone") << QByteArray(R"({"a":-})") << false;
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf{\"a\":1}") << false;
        QTest::newRow("noncharacter") << QByteArray("{\"a\":\"\xef\xbf\xbf\"}") << false;
        // The object is a level too: with MaximumDepth arrays inside it, the text is one level too
        // deep. With one array fewer, as below, it just fits. As accepted rows are also given to
        // Qt, MaximumDepth cannot be raised beyond the depth that Qt reads.
        QByteArray deep = QByteArray(R"({"a":)") + QByteArray(JsonSyntaxCheck::MaximumDepth, '[')
            + QByteArray(JsonSyntaxCheck::MaximumDepth, ']') + '}';
        QTest::newRow("nested too deep") << deep << false;
        deep = QByteArray(R"({"a":)") + QByteArray(JsonSyntaxCheck::MaximumDepth - 1, '[')
            + QByteArray(JsonSyntaxCheck::MaximumDepth - 1, ']') + '}';
        QTest::newRow("nested to the limit") << deep << true;
    }

    void judgesTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        QCOMPARE(JsonSyntaxCheck::isObjectWithMembers(text), accepted);
        // Only accepted texts are compared with Qt. Among the refused ones are some that Qt may
        // well read, such as the empty object.
        if (accepted) {
            QVERIFY(qtReadsObjectWithMembers(text));
        }
    }

    // Whatever a damaged text looks like, the check passes it only when Qt reads it whole: every
    // byte of a stored text cut off, dropped, or replaced by one that changes its structure.
    void passesOnlyWhatQtReads()
    {
        const QByteArray original = blockLikeText();
        // The undamaged text must pass, or the refusals counted below would say nothing about the
        // damage.
        QVERIFY(JsonSyntaxCheck::isObjectWithMembers(original));
        // The literal has 23 bytes, and the length of 24 takes in its terminating zero, so a NUL
        // byte is tried as well. Whoever changes the list has to adjust the length.
        const QByteArray replacements("\"\\{}[],:0-.eEu \x01\x7f\x80\xbf\xc3\xe2\xf0\xff", 24);
        int passed = 0;
        int refused = 0;
        // Returns false in one case only: the check accepts the text and Qt does not read it. A
        // refusal counts as a right answer.
        const auto judge = [&](const QByteArray& damaged) {
            if (!JsonSyntaxCheck::isObjectWithMembers(damaged)) {
                ++refused;
                return true;
            }
            ++passed;
            return qtReadsObjectWithMembers(damaged);
        };
        // Each position gives 26 texts: one cut before it, one without its byte, and 24 with the
        // byte replaced.
        for (qsizetype at = 0; at < original.size(); ++at) {
            QVERIFY2(judge(original.left(at)), qPrintable(QStringLiteral("cut at %1").arg(at)));
            QVERIFY2(
                judge(QByteArray(original).remove(at, 1)), qPrintable(QStringLiteral("dropped %1").arg(at)));
            for (const char replacement : replacements) {
                // A fresh copy each time, so that at most one byte differs. Where the replacement
                // equals the byte already there, the text stays whole and has to pass Qt as well.
                QByteArray damaged = original;
                damaged[at] = replacement;
                QVERIFY2(judge(damaged),
                    qPrintable(
                        QStringLiteral("byte %1 replaced by %2").arg(at).arg(int(uchar(replacement)))));
            }
        }
        // Both answers came up many times, so the sweep did test something.
        QVERIFY(passed > 100);
        QVERIFY(refused > 100);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestJsonSyntaxCheck)
#include "tst_jsonsyntaxcheck.moc"
