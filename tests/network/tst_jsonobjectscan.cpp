/*
 * Runs JsonObjectScan and QJsonDocument over the same table of texts and compares what they find.
 * Each row states whether the scan should accept the text. For an accepted one, Qt must read an
 * object too, and each of its top-level members is looked up with stringText() and, if it is a
 * string, decoded and compared with Qt's value. For a refused one, the scan must give a reason and
 * hand out no member text.
 */
#include "network/jsonobjectscan.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

// The scan accepts a text only where Qt reads it as one object, and each top-level string
// member's text reads back as the string Qt gives: a text the scan accepts is passed on as
// JSON that peers read with Qt. It is stricter than Qt, which also takes control characters
// and unknown escapes in strings: such text is left to Qt.
class TestJsonObjectScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void agreesWithQt_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("wellFormed");
        // A long plain run, which puts the escapes, the cut or the stray byte of the rows using it
        // far away from the start of the string.
        const QByteArray html(20000, 'p');
        QTest::newRow("stored page") << QByteArray("{\n    \"content\": \"<p class=\\\"x\\\">" + html
                + "</p>\\n\",\n    \"format\": \"html\",\n    \"lastModified\": \"2026-01-01T10:00:00.000Z\","
                  "\n    \"name\": \"Roses \\\"red\\\"\"\n}\n") << true;
        QTest::newRow("every simple escape") << QByteArray("{\"s\":\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"}") << true;
        // The last escape is a high surrogate without its partner. The scan accepts it, and
        // decoded() must then give the same string as Qt.
        QTest::newRow("unicode escapes") << QByteArray("{\"s\":\"\\u00e9\\u0001\\ud83d\\ude00\\ud800x\"}") << true;
        // The first name reads as "content" once unescaped, and the lookup uses that form, so the
        // scan has to compare names by their meaning and not by their bytes.
        QTest::newRow("escaped member name") << QByteArray("{\"\\u0063ontent\":\"a\",\"content\\n\":\"b\"}") << true;
        QTest::newRow("UTF-8 of every length") << QByteArray("{\"s\":\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \x7f\"}") << true;
        // The string inside the array holds an escaped quote and a closing brace, neither of which
        // may end anything. The member b is not at the top level and so is never looked up.
        QTest::newRow("nested values") << QByteArray(
            "{\"a\":{\"b\":[1,-2.5e3,true,false,null,{},[],\"\\\"}\"]},\"c\":\"x\",\"d\":0,\"e\":1E+2}") << true;
        // Qt keeps the last of several equal names, so the scan must return "second" here. In the
        // next row it must return nothing, although an earlier member of that name was a string.
        QTest::newRow("duplicate members, last a string")
            << QByteArray("{\"content\":1,\"content\":\"second\"}") << true;
        QTest::newRow("duplicate members, last a number") << QByteArray("{\"content\":\"first\",\"content\":2}") << true;
        QTest::newRow("empty object with space") << QByteArray(" \t\r\n{ } \n") << true;
        QTest::newRow("empty member name") << QByteArray("{\"\":\"x\"}") << true;
        // The object counts as a level: 1 + 1023 arrays make 1024. The last row of the table has
        // one array more, 1025 levels, and must be refused.
        QTest::newRow("nesting at the limit")
            << QByteArray("{\"a\":" + QByteArray(1023, '[') + QByteArray(1023, ']') + "}") << true;

        QTest::newRow("truncated") << QByteArray("{\"content\":\"<p>" + html) << false;
        QTest::newRow("truncated after a value") << QByteArray("{\"content\":\"x\"") << false;
        QTest::newRow("bad continuation byte") << QByteArray("{\"s\":\"\xc3\x28\"}") << false;
        QTest::newRow("lone continuation byte") << QByteArray("{\"s\":\"" + html + "\x80\"}") << false;
        // The bytes c0 af spell U+002F, the slash, in two bytes where one is enough. The next row
        // does the same in three.
        QTest::newRow("overlong form") << QByteArray("{\"s\":\"\xc0\xaf\"}") << false;
        QTest::newRow("overlong three bytes") << QByteArray("{\"s\":\"\xe0\x80\xaf\"}") << false;
        QTest::newRow("surrogate as UTF-8") << QByteArray("{\"s\":\"\xed\xa0\x80\"}") << false;
        QTest::newRow("past U+10FFFF") << QByteArray("{\"s\":\"\xf4\x90\x80\x80\"}") << false;
        QTest::newRow("cut sequence at the end") << QByteArray("{\"s\":\"\xe2\x82") << false;
        QTest::newRow("control character") << QByteArray("{\"s\":\"a\x01\"}") << false;
        QTest::newRow("raw line break") << QByteArray("{\"s\":\"a\nb\"}") << false;
        QTest::newRow("unknown escape") << QByteArray("{\"s\":\"\\x41\"}") << false;
        QTest::newRow("short unicode escape") << QByteArray("{\"s\":\"\\u12\"}") << false;
        QTest::newRow("backslash at the end") << QByteArray("{\"s\":\"\\") << false;
        QTest::newRow("top-level array") << QByteArray("[\"x\"]") << false;
        QTest::newRow("top-level string") << QByteArray("\"x\"") << false;
        QTest::newRow("empty text") << QByteArray() << false;
        QTest::newRow("text after the object") << QByteArray("{\"s\":\"x\"} {}") << false;
        QTest::newRow("trailing comma") << QByteArray("{\"s\":\"x\",}") << false;
        QTest::newRow("missing colon") << QByteArray("{\"s\" \"x\"}") << false;
        QTest::newRow("unquoted name") << QByteArray("{s:\"x\"}") << false;
        QTest::newRow("bad literal") << QByteArray("{\"s\":tru}") << false;
        QTest::newRow("leading zero") << QByteArray("{\"n\":01}") << false;
        QTest::newRow("lone minus") << QByteArray("{\"n\":-}") << false;
        // Correct by the grammar, but a double ends at about 1.8e308.
        QTest::newRow("huge number") << QByteArray("{\"n\":1e999}") << false;
        QTest::newRow("nesting past the limit")
            << QByteArray("{\"a\":" + QByteArray(1024, '[') + QByteArray(1024, ']') + "}") << false;
    }
    void agreesWithQt()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, wellFormed);
        QJsonParseError error;
        const QJsonDocument expected = QJsonDocument::fromJson(text, &error);
        const bool qtReadsAnObject = error.error == QJsonParseError::NoError && expected.isObject();

        JsonObjectScan scan;
        QString why;
        const bool scanned = scan.scan(text, &why);
        QCOMPARE(scanned, wellFormed);
        QCOMPARE(why.isEmpty(), scanned);
        if (!scanned) {
            // This also holds for members read before the error. In the row with text after the
            // object, "s" was complete, yet nothing of it may be handed out.
            QVERIFY(scan.stringText(QLatin1StringView("s")).isEmpty());
            return;
        }
        QVERIFY(qtReadsAnObject);
        const QJsonObject object = expected.object();
        for (auto member = object.constBegin(); member != object.constEnd(); ++member) {
            // The names in the table are plain ASCII, so nothing is lost here. The byte array
            // needs a name because the view passed to stringText() points into it.
            const QByteArray key = member.key().toLatin1();
            const QByteArrayView found = scan.stringText(QLatin1StringView(key));
            // An empty view means that there is no such string. This works because no accepted row
            // has an empty string as a top-level value.
            QCOMPARE(found.isEmpty(), !member.value().isString());
            if (member.value().isString()) {
                QCOMPARE(JsonObjectScan::decoded(found), member.value().toString());
            }
        }
        QVERIFY(scan.stringText(QLatin1StringView("absent")).isEmpty());
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestJsonObjectScan)
#include "tst_jsonobjectscan.moc"
