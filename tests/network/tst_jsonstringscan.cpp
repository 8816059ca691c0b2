// The scans over JSON string text go in blocks of 64, 32 and 16 bytes: a byte that needs a
// closer look must stop them wherever it sits, and what is copied must be exactly the plain run.
#include "network/jsonstringscan.h"
#include "zirovatest.h"

class TestJsonStringScan : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void stopsAtEverySpecialByteAnywhere()
    {
        QByteArray plain;
        for (int index = 0; index < 101; ++index) {
            // Every printable byte, the edges 0x20 and 0x7f included, but the quote, backslash
            // and question mark.
            char byte = char(0x20 + (index * 7) % 0x60);
            plain.append(byte == '"' || byte == '\\' || byte == '?' ? 'a' : byte);
        }
        for (const int from : { 0, 1, 5, 31 }) {
            QCOMPARE(JsonStringScan::firstNotPlain(plain.constData(), from, plain.size()), plain.size());
            QCOMPARE(JsonStringScan::firstQuoteOrBackslash(plain.constData(), from, plain.size()), plain.size());
        }
        for (const char special : { '\0', '\x1f', '"', '\\', '\x80', '\xff', '?' }) {
            for (int position = 0; position < plain.size(); ++position) {
                QByteArray text = plain;
                text[position] = special;
                for (const int from : { 0, 3, 17 }) {
                    if (position < from) {
                        continue;
                    }
                    // A question mark is plain JSON; only the copy that looks for it stops there.
                    const qsizetype expected = special == '?' ? text.size() : position;
                    QCOMPARE(JsonStringScan::firstNotPlain(text.constData(), from, text.size()), expected);
                    // Only quotes and backslashes stop the search for them.
                    QCOMPARE(JsonStringScan::firstQuoteOrBackslash(text.constData(), from, text.size()),
                        special == '"' || special == '\\' ? expected : text.size());
                    QByteArray copy(text.size() - from, '#');
                    QCOMPARE(JsonStringScan::copyPlain(text.constData(), from, text.size(), copy.data()),
                        expected);
                    // The plain run and nothing after it.
                    QCOMPARE(copy.left(expected - from), text.mid(from, expected - from));
                    QVERIFY(copy.mid(expected - from).count('#') == copy.size() - (expected - from));
                    QByteArray before(text.size() - from, '#');
                    QCOMPARE(JsonStringScan::copyPlainBeforeQuestionMark(
                                 text.constData(), from, text.size(), before.data()),
                        position);
                    QCOMPARE(before.left(position - from), text.mid(from, position - from));
                }
            }
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestJsonStringScan)
#include "tst_jsonstringscan.moc"
