/*
 * Checks the rules by which key pair and signature records count as valid, and how a signature is
 * written to and read from JSON. Two helpers build complete records, and table rows spoil one
 * field at a time to show which ones validity depends on. The JSON tests pin the exact text
 * written, send a record there and back, and feed in odd or broken input. The last test runs the
 * object reader and the direct text reader on the same input and requires equal fields.
 */
#include "core/digitalsignature.h"
#include "core/keypair.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QTimeZone>

using ZirovaCrypto::DigitalSignature;
using ZirovaCrypto::KeyPair;

// QTest::addColumn and QFETCH pass the records through QVariant, so both types are declared to the
// meta-type system. The macro has to stand at global scope, outside the unnamed namespace below.
Q_DECLARE_METATYPE(ZirovaCrypto::DigitalSignature)
Q_DECLARE_METATYPE(ZirovaCrypto::KeyPair)

namespace {

DigitalSignature completeSignature()
{
    // These values also appear literally in the expected JSON and in the replacements made on the
    // written text. If one changes here, those strings must change too, or a replacement finds
    // nothing and its row tests the unaltered text.
    DigitalSignature signature;
    signature.signature = QStringLiteral("c2lnbmF0dXJl");
    signature.publicKeyId = QStringLiteral("key-1");
    signature.algorithm = QStringLiteral("SHA256withRSA");
    // The offset of 3600 seconds and the 5 milliseconds are deliberate: 01:00:00.005 at +01:00
    // must come out as 00:00:00.005Z, which shows both the conversion to UTC and the kept
    // milliseconds.
    signature.timestamp = QDateTime(QDate(2025, 1, 1), QTime(1, 0, 0, 5), QTimeZone(3600));
    signature.dataHash = QStringLiteral("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
    return signature;
}

KeyPair completePair()
{
    KeyPair pair;
    pair.publicKey = QStringLiteral("public");
    pair.privateKey = QStringLiteral("private");
    // The clock value differs on each run, which does no harm because the rows look only at
    // whether the pair is valid.
    pair.createdAt = QDateTime::currentDateTimeUtc();
    pair.keyId = QStringLiteral("id");
    return pair;
}

// The record is taken by value, so the change touches a copy and one complete record can serve
// many rows without any row affecting the next.
template<typename Record, typename Change> Record altered(Record record, Change change)
{
    change(record);
    return record;
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot of the same name, which then runs once per row.
class TestCryptoRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keyPairNeedsAllFourParts_data()
    {
        // Column names and types must match the QFETCH lines of the test, since a mismatch shows
        // up only when the test runs.
        QTest::addColumn<KeyPair>("pair");
        QTest::addColumn<bool>("valid");
        QTest::newRow("complete") << completePair() << true;
        QTest::newRow("default means no pair loaded") << KeyPair() << false;
        QTest::newRow("no public key")
            << altered(completePair(), [](KeyPair& p) { p.publicKey.clear(); }) << false;
        QTest::newRow("no private key")
            << altered(completePair(), [](KeyPair& p) { p.privateKey.clear(); }) << false;
        QTest::newRow("no key id") << altered(completePair(), [](KeyPair& p) { p.keyId.clear(); }) << false;
        QTest::newRow("no creation time")
            << altered(completePair(), [](KeyPair& p) { p.createdAt = QDateTime(); }) << false;
    }
    void keyPairNeedsAllFourParts()
    {
        QFETCH(KeyPair, pair);
        QFETCH(bool, valid);
        QCOMPARE(pair.isValid(), valid);
    }

    void signatureValidityIgnoresDataHash_data()
    {
        QTest::addColumn<DigitalSignature>("signature");
        QTest::addColumn<bool>("valid");
        const DigitalSignature complete = completeSignature();
        QTest::newRow("complete") << complete << true;
        QTest::newRow("default") << DigitalSignature() << false;
        // The one cleared field that leaves the record valid: a signature without a data hash is
        // still accepted.
        QTest::newRow("no data hash")
            << altered(complete, [](DigitalSignature& s) { s.dataHash.clear(); }) << true;
        QTest::newRow("no signature")
            << altered(complete, [](DigitalSignature& s) { s.signature.clear(); }) << false;
        QTest::newRow("no key id") << altered(complete, [](DigitalSignature& s) { s.publicKeyId.clear(); })
                                   << false;
        QTest::newRow("no algorithm")
            << altered(complete, [](DigitalSignature& s) { s.algorithm.clear(); }) << false;
        QTest::newRow("no timestamp")
            << altered(complete, [](DigitalSignature& s) { s.timestamp = QDateTime(); }) << false;
    }
    void signatureValidityIgnoresDataHash()
    {
        QFETCH(DigitalSignature, signature);
        QFETCH(bool, valid);
        QCOMPARE(signature.isValid(), valid);
    }

    // Transactions carry exactly this text, so other nodes hash and compare it byte for byte.
    void writesSortedCompactJsonWithCanonicalTime()
    {
        // QJsonObject keeps its keys sorted and Compact adds no white space, so the text does not
        // depend on the order in which toJson inserts members.
        const QByteArray text = QJsonDocument(completeSignature().toJson()).toJson(QJsonDocument::Compact);
        QCOMPARE(text,
            QByteArray("{\"algorithm\":\"SHA256withRSA\","
                       "\"dataHash\":\"2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824\","
                       "\"publicKeyId\":\"key-1\",\"signature\":\"c2lnbmF0dXJl\","
                       "\"timestamp\":\"2025-01-01T00:00:00.005Z\"}"));
    }

    void roundTripsThroughJson()
    {
        const DigitalSignature original = completeSignature();
        const DigitalSignature read = DigitalSignature::fromJson(original.toJson());
        QCOMPARE(read.signature, original.signature);
        QCOMPARE(read.publicKeyId, original.publicKeyId);
        QCOMPARE(read.algorithm, original.algorithm);
        QCOMPARE(read.timestamp, original.timestamp);
        // Comparing two QDateTime values compares instants, so the line above would pass even if
        // the +01:00 offset had been kept. This one requires the time read back to be in UTC.
        QCOMPARE(read.timestamp.timeSpec(), Qt::UTC);
        QCOMPARE(read.dataHash, original.dataHash);
    }

    void readsAnyObjectWithoutFailing_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("signature");
        QTest::addColumn<QString>("timestamp");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty object") << QByteArray("{}") << QString() << QString() << false;
        // A quoted number is read as milliseconds since the epoch: 1735689600000 is midnight UTC
        // on 1 January 2025.
        QTest::newRow("epoch milliseconds") << QByteArray(
            "{\"signature\":\"s\",\"publicKeyId\":\"k\",\"algorithm\":\"a\",\"timestamp\":\"1735689600000\"}")
                                            << "s"
                                            << "2025-01-01T00:00:00.000Z" << true;
        QTest::newRow("ISO without milliseconds") << QByteArray(
            "{\"signature\":\"s\",\"publicKeyId\":\"k\",\"algorithm\":\"a\",\"timestamp\":"
            "\"2025-01-01T00:00:00Z\"}") << "s"
                                                  << "2025-01-01T00:00:00.000Z" << true;
        QTest::newRow("unreadable time") << QByteArray(
            "{\"signature\":\"s\",\"publicKeyId\":\"k\",\"algorithm\":\"a\",\"timestamp\":\"yesterday\"}")
                                         << "s" << QString() << false;
        // Here the same milliseconds stand as a JSON number instead of a string, and the time must
        // stay unset, as must the other members of the wrong type.
        QTest::newRow("members of the wrong type")
            << QByteArray("{\"signature\":5,\"publicKeyId\":[],\"algorithm\":{},\"timestamp\":1735689600000}")
            << QString() << QString() << false;
    }
    void readsAnyObjectWithoutFailing()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, signature);
        QFETCH(QString, timestamp);
        QFETCH(bool, valid);
        const DigitalSignature read = DigitalSignature::fromJson(QJsonDocument::fromJson(json).object());
        QCOMPARE(read.signature, signature);
        // An invalid time is turned into an empty string, so rows can expect QString() for it.
        // ISODateWithMs prints three digits of milliseconds, hence .000Z even for input without
        // them.
        QCOMPARE(read.timestamp.isValid() ? read.timestamp.toUTC().toString(Qt::ISODateWithMs) : QString(),
            timestamp);
        QCOMPARE(read.isValid(), valid);
    }

    // The direct reader of the usual text must read exactly what the JSON parser reads: the
    // same fields from a well-made text, the same refusal of a malformed one.
    void readsTextAsTheJsonParserDoes_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        const QString written
            = QString::fromUtf8(QJsonDocument(completeSignature().toJson()).toJson(QJsonDocument::Compact));
        // Each call works on a copy, because QString::replace changes its object in place. The new
        // text is decoded as UTF-8 for the sake of the accented key id.
        const auto replaced = [&written](const char* from, const char* to) {
            return QString(written).replace(QLatin1String(from), QString::fromUtf8(to));
        };
        QTest::newRow("as written") << written << true;
        QTest::newRow("trailing space") << written + u' ' << true;
        // Everything before the extra character is well formed, so a reader that kept the fields
        // it had already read would fail this row.
        QTest::newRow("trailing text") << written + u'x' << false;
        QTest::newRow("second object") << written + QStringLiteral("{}") << false;
        QTest::newRow("cut before the end") << written.chopped(1) << false;
        QTest::newRow("cut inside a value") << written.left(written.indexOf(QLatin1String("key-1")) + 2) << false;
        QTest::newRow("escaped slash") << replaced("c2lnbmF0dXJl", "c2ln\\/bmF0") << true;
        QTest::newRow("escaped quote") << replaced("key-1", "key\\\"1") << true;
        QTest::newRow("bare tab in a value") << replaced("key-1", "key\t1") << true;
        QTest::newRow("non-ASCII key id") << replaced("key-1", "kéy-1") << true;
        QTest::newRow("space after a colon") << replaced("\"publicKeyId\":", "\"publicKeyId\": ") << true;
        QTest::newRow("members reordered")
            << QStringLiteral("{\"timestamp\":\"2025-01-01T00:00:00.005Z\",\"signature\":\"s\","
                              "\"publicKeyId\":\"k\",\"dataHash\":\"h\",\"algorithm\":\"a\"}")
            << true;
        // The last of two equal members wins, so the good time is replaced by an unreadable one
        // and the record becomes invalid.
        QTest::newRow("member repeated last")
            << replaced("Z\"}", "Z\",\"timestamp\":\"yesterday\"}") << false;
        QTest::newRow("extra member") << replaced("Z\"}", "Z\",\"zone\":\"x\"}") << true;
        QTest::newRow("time as a number") << replaced("\"2025-01-01T00:00:00.005Z\"", "1735689600000") << false;
        // The pattern includes the comma after the member, so the text stays well-formed JSON and
        // only the missing key id makes the record invalid.
        QTest::newRow("key id missing") << replaced("\"publicKeyId\":\"key-1\",", "") << false;
        QTest::newRow("unreadable time") << replaced("2025-01-01T00:00:00.005Z", "yesterday") << false;
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("not an object") << QStringLiteral("[\"signature\"]") << false;
    }
    void readsTextAsTheJsonParserDoes()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // A failed parse or a top-level array gives an empty object here, so the expected record
        // for such text has no fields set.
        const DigitalSignature parsed = DigitalSignature::fromJson(QJsonDocument::fromJson(text.toUtf8()).object());
        const DigitalSignature read = DigitalSignature::fromJsonText(text);
        QCOMPARE(read.signature, parsed.signature);
        QCOMPARE(read.publicKeyId, parsed.publicKeyId);
        QCOMPARE(read.algorithm, parsed.algorithm);
        QCOMPARE(read.timestamp, parsed.timestamp);
        QCOMPARE(read.dataHash, parsed.dataHash);
        // Equal fields alone would also pass if both readers returned nothing, so the expected
        // validity is checked separately.
        QCOMPARE(read.isValid(), valid);
    }
};

// Q_OBJECT is used inside a .cpp file, so the .moc file has to be included here, after the class
// it describes.
ZIROVA_TEST_GUILESS_MAIN(TestCryptoRecords)
#include "tst_cryptorecords.moc"
