/*
 * Checks that the fast record reader gives the same sender, recipient and data as a full JSON
 * parse. wholeParse supplies the reference answer, and storedBallot supplies a realistic record
 * that the table rows and the random edits then bend. readPlain may decline a text by returning
 * false, but what it accepts must match the reference. read is held to the reference for each
 * table row, whether the fast path took the text or not.
 */
#include "core/digitalsignature.h"
#include "ledger/jsonfields.h"
#include "ledger/storedrecordreader.h"
#include "ledger/transaction.h"
#include "zirovatest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>

using ZirovaBlockchain::Transaction;

namespace {

// The answer a whole parse of the record gives: what the reader must always give.
StoredRecordReader::Members wholeParse(const QByteArray& text)
{
    // A failed parse yields a null document, whose object is empty, so a broken record gives two
    // empty strings and an empty object.
    const QJsonObject whole = QJsonDocument::fromJson(text).object();
    // toString and toObject give empty results for a member that is missing or of another type, so
    // {"fromUserId":7} has an empty sender here.
    return { whole.value(QLatin1String("fromUserId")).toString(), whole.value(QLatin1String("toUserId")).toString(),
        whole.value(QLatin1String("data")).toObject() };
}

bool same(const StoredRecordReader::Members& left, const StoredRecordReader::Members& right)
{
    return left.fromUserId == right.fromUserId && left.toUserId == right.toUserId && left.data == right.data;
}

// A ballot as the store keeps it: compact members in key order, the signature a signature
// record's own JSON text.
QByteArray storedBallot()
{
    Transaction transaction;
    transaction.fromUserId = QStringLiteral("0123456789abcdef");
    transaction.toUserId = QStringLiteral("6f1c2b9e-0d2a-4c1f-9a55-3e8d7c6b5a49");
    transaction.transactionType = ZirovaBlockchain::GovernanceBallot;
    // Quotes, brackets and backslashes inside the statement would upset a scan that counted braces
    // without tracking strings.
    transaction.data = QJsonObject { { "proposalId", transaction.toUserId }, { "privacy", "public" },
        { "choice", "yay" }, { "statement", "Braces {[ and \"quotes\" \\ in text, ünïcödé too" }, { "castAt", 1700000000 },
        { "delegatedVoteTags", QJsonArray { "a", "b" } }, { "nested", QJsonObject { { "deep", QJsonArray { 1, 2.5, true, QJsonValue() } } } } };
    transaction.timestamp = ZirovaTest::utcTime("2025-06-01T12:00:00.123Z");
    transaction.transactionId = transaction.calculateTransactionId();
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = QStringLiteral("QUJD+/x=").repeated(80);
    signature.publicKeyId = QStringLiteral("key-1");
    signature.algorithm = QStringLiteral("RSA-SHA256");
    signature.timestamp = transaction.timestamp;
    signature.dataHash = QString(64, QLatin1Char('d'));
    // The signature is JSON text held in a string member, so writing the record escapes its
    // quotes, and the reader has to step over many backslashes outside data.
    transaction.signature = QString::fromUtf8(QJsonDocument(signature.toJson()).toJson(QJsonDocument::Compact));
    return ZirovaBlockchain::JsonFields::compact(transaction.toJson());
}

// Test tables write JSON with ' for ".
QByteArray json(const char* text)
{
    return QByteArray(text).replace('\'', '"');
}

// Gives the stored ballot with one more member placed just past its opening brace. extra must end
// in a comma, since the ballot's own first member follows it at once.
QByteArray withMember(const QByteArray& extra)
{
    QByteArray text = storedBallot();
    text.insert(1, extra);
    return text;
}

} // namespace

class TestStoredRecordReader : public QObject
{
    Q_OBJECT

private slots:
    // plain says whether readPlain must take the text. A false row need not be bad JSON: 1.5 is a
    // legal number, yet a record with it outside data is left to the whole parse.
    void readsAsAWholeParse_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("plain");

        const QByteArray stored = storedBallot();
        QTest::newRow("the store's form") << stored << true;
        QTest::newRow("indented") << QJsonDocument::fromJson(stored).toJson(QJsonDocument::Indented) << true;
        QTest::newRow("no data") << json("{'fromUserId':'a','toUserId':'b','urgent':false}") << true;
        QTest::newRow("empty object") << QByteArray(" {} ") << true;
        // Escapes pass here because e is not a member the reader returns; an escape in fromUserId
        // itself makes it decline. The quote swap turns \' into \", an escaped quote.
        QTest::newRow("every plain value")
            << json("{'a':null,'b':true,'c':-0,'d':123456789012345,'e':'x\\'\\\\\\/\\b\\f\\n\\r\\t','data':{}}") << true;

        // Left to the whole parse, with the same answer.
        QTest::newRow("escaped key") << withMember(json("'d\\u0061ta':{'x':1},")) << false;
        QTest::newRow("second data") << withMember(json("'data':{'first':true},")) << false;
        QTest::newRow("second sender") << withMember(json("'fromUserId':'other',")) << false;
        QTest::newRow("data not an object") << json("{'fromUserId':'a','data':[1]}") << false;
        QTest::newRow("sender not a string") << json("{'fromUserId':7,'data':{}}") << false;
        QTest::newRow("escaped sender") << json("{'fromUserId':'a\\u0062','data':{}}") << false;
        QTest::newRow("non-ASCII sender") << QByteArray("{\"fromUserId\":\"\xc3\xa9\",\"data\":{}}") << false;
        QTest::newRow("surrogate escape") << withMember(json("'note':'\\ud83d\\ude00',")) << false;
        QTest::newRow("unknown escape") << withMember(json("'note':'\\x41',")) << false;
        QTest::newRow("short unicode escape") << withMember(json("'note':'\\u12',")) << false;
        QTest::newRow("control character") << withMember("\"note\":\"a\tb\",") << false;
        // Letters beyond ASCII are declined in a member outside data, while the ballot's
        // statement, inside data, holds them and stays plain.
        QTest::newRow("non-ASCII") << withMember("\"note\":\"\xc3\xa9\",") << false;
        QTest::newRow("invalid UTF-8") << withMember("\"note\":\"\xff\",") << false;
        QTest::newRow("fraction") << withMember(json("'n':1.5,")) << false;
        QTest::newRow("overflowing number") << withMember(json("'n':1e999,")) << false;
        QTest::newRow("long number") << withMember(json("'n':12345678901234567890,")) << false;
        QTest::newRow("leading zero") << withMember(json("'n':01,")) << false;
        QTest::newRow("lone minus") << withMember(json("'n':-,")) << false;
        QTest::newRow("bare word") << withMember(json("'n':nul,")) << false;
        QTest::newRow("nested member") << withMember(json("'n':{'data':{}},")) << false;
        QTest::newRow("trailing comma") << json("{'data':{},}") << false;
        QTest::newRow("missing colon") << json("{'data' {}}") << false;
        QTest::newRow("garbage after") << stored + "x" << false;
        QTest::newRow("truncated") << stored.left(stored.size() - 1) << false;
        QTest::newRow("broken data") << json("{'fromUserId':'a','data':{'x':}}") << false;
        // The backslash escapes the closing quote, so the string swallows both braces and never
        // ends.
        QTest::newRow("unclosed data string") << json("{'fromUserId':'a','data':{'x':'\\'}}") << false;
        QTest::newRow("byte order mark") << QByteArray("\xef\xbb\xbf") + stored << false;
        QTest::newRow("array") << QByteArray("[1]") << false;
        QTest::newRow("empty") << QByteArray() << false;
        // Inside the two objects around them the arrays reach a depth of 1012, which readPlain
        // must decline.
        const QByteArray deep = QByteArray(1010, '[') + QByteArray(1010, ']');
        QTest::newRow("deep data") << json("{'fromUserId':'a','data':{'x':") + deep + "}}" << false;
    }

    void readsAsAWholeParse()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, plain);
        StoredRecordReader::Members members;
        QCOMPARE(StoredRecordReader::readPlain(text, &members), plain);
        const StoredRecordReader::Members expected = wholeParse(text);
        // A declined text promises nothing about members, so they are compared only when the text
        // was taken.
        if (plain) {
            QVERIFY(same(members, expected));
        }
        QVERIFY(same(StoredRecordReader::read(text), expected));
    }

    void storedFormKeepsEveryMember()
    {
        StoredRecordReader::Members members;
        QVERIFY(StoredRecordReader::readPlain(storedBallot(), &members));
        QCOMPARE(members.fromUserId, QStringLiteral("0123456789abcdef"));
        QCOMPARE(members.toUserId, QStringLiteral("6f1c2b9e-0d2a-4c1f-9a55-3e8d7c6b5a49"));
        QCOMPARE(members.data.value(QLatin1String("statement")).toString(),
            QStringLiteral("Braces {[ and \"quotes\" \\ in text, ünïcödé too"));
        // Seven is the number of members storedBallot puts in data, so the two must change
        // together.
        QCOMPARE(members.data.size(), 7);
    }

    // Damaged records of every kind: whichever path reads them, the answer is the whole
    // parse's (a record the parse refuses reads as empty).
    void damagedRecordsReadAsAWholeParse()
    {
        const QByteArray stored = storedBallot();
        // These bytes matter to a JSON reader: structure, escapes, pieces of numbers and words, a
        // control byte and bytes beyond ASCII.
        const QByteArray significant = QByteArrayLiteral("{}[]\",:\\ u0e-.1\x01\xc3\xbfnt");
        // A fixed seed repeats the same edits on each run, so a failure can be reproduced.
        QRandomGenerator random(20261215);
        int plainRead = 0;
        for (int round = 0; round < 4000; ++round) {
            QByteArray text = stored;
            for (int edits = 1 + random.bounded(2); edits > 0; --edits) {
                // The length is read again for each edit, as the one before may have changed it.
                // bounded leaves out its upper limit, so the index is valid, and an insert lands
                // before the last byte at the latest.
                const int at = random.bounded(int(text.size()));
                const char byte = significant.at(random.bounded(int(significant.size())));
                switch (random.bounded(3)) {
                case 0:
                    text[at] = byte;
                    break;
                case 1:
                    text.remove(at, 1);
                    break;
                default:
                    text.insert(at, byte);
                    break;
                }
            }
            StoredRecordReader::Members members;
            if (StoredRecordReader::readPlain(text, &members)) {
                ++plainRead;
                if (!same(members, wholeParse(text))) {
                    QFAIL(qPrintable(QStringLiteral("differs from a whole parse: ") + QString::fromUtf8(text)));
                }
            }
        }
        // Edits inside strings keep most records plain: the fast path itself was exercised.
        QVERIFY2(plainRead > 500, qPrintable(QString::number(plainRead)));
    }
};

QTEST_GUILESS_MAIN(TestStoredRecordReader)
#include "tst_storedrecordreader.moc"
