// Version records and their JSON forms as peers and sidecars carry them, and the version order.
#include "update/appversion.h"
#include "update/updatepackage.h"
#include "zirovatest.h"

#include <QJsonArray>

namespace {

// Every field is filled so that isValid() holds, which the round-trip tests need: an invalid
// signature is left out of the JSON and there would be nothing to read back. The tests compare
// these values as plain text and never verify them against a key.
ZirovaCrypto::DigitalSignature validSignature(const QString& keyId)
{
    ZirovaCrypto::DigitalSignature signature;
    signature.signature = QStringLiteral("c2lnbmF0dXJl");
    signature.publicKeyId = keyId;
    signature.algorithm = QStringLiteral("SHA256withRSA");
    signature.timestamp = ZirovaTest::utcTime("2026-10-08T19:41:51.000Z");
    signature.dataHash = QStringLiteral("ab");
    return signature;
}

// A fresh AppVersion starts at 0.1.0, so all three numbers are set here; leaving out minor would
// turn 2.0.4 into 2.1.4. The remaining fields keep their defaults.
AppVersion version(int major, int minor, int patch)
{
    AppVersion result;
    result.major = major;
    result.minor = minor;
    result.patch = patch;
    return result;
}

} // namespace

// QTest runs each private slot as a test; a slot named with the suffix _data is not a test but
// supplies the rows for its namesake, which then runs once per row.
class TestVersionRecords : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Two different starting points: a constructed version is 0.1.0, while one read from JSON
    // without numbers is 0.0.0. A missing member therefore reads as zero and does not fall back on
    // the constructor's value.
    void defaultsAndEmptyObject()
    {
        QCOMPARE(AppVersion().toString(), QStringLiteral("0.1.0"));
        QCOMPARE(AppVersion::fromJson(QJsonObject()).toString(), QStringLiteral("0.0.0"));
        QCOMPARE(UpdatePackage::fromJson(QJsonObject()).version.toString(), QStringLiteral("0.0.0"));
        QCOMPARE(version(0, 1, 6).toString(), QStringLiteral("0.1.6"));
    }

    void roundTripKeepsIdentityAndValidSignaturesOnly()
    {
        AppVersion original = version(2, 3, 4);
        original.buildHash = QStringLiteral("Release_X");
        // The time must have no milliseconds. toJson() writes whole seconds, so a fraction would
        // be lost and the buildDate comparison below would fail.
        original.buildDate = ZirovaTest::utcTime("2026-10-08T19:41:51.000Z");
        original.signature = QStringLiteral("text");
        original.releaseSignature = validSignature(QStringLiteral("release-key"));
        original.manifestSignature = ZirovaCrypto::DigitalSignature(); // invalid: not written
        // The manifest and the release date are filled on purpose: only then does their absence
        // from the JSON show that toJson() leaves them out even when they hold data.
        original.precomputedManifest.append(FileManifest { QStringLiteral("a"), QStringLiteral("h"), 1, false, false });
        original.releaseDate = original.buildDate;

        const QJsonObject json = original.toJson();
        QVERIFY(json.contains(QLatin1String("releaseSignature")));
        QVERIFY(!json.contains(QLatin1String("manifestSignature")));
        QVERIFY(!json.contains(QLatin1String("precomputedManifest")));
        QVERIFY(!json.contains(QLatin1String("releaseDate")));

        const AppVersion copy = AppVersion::fromJson(json);
        QCOMPARE(copy.toString(), original.toString());
        QCOMPARE(copy.buildHash, original.buildHash);
        QCOMPARE(copy.buildDate, original.buildDate);
        QCOMPARE(copy.signature, original.signature);
        QCOMPARE(copy.releaseSignature.signature, original.releaseSignature.signature);
        QCOMPARE(copy.releaseSignature.publicKeyId, original.releaseSignature.publicKeyId);
        // Members that were not written come back as an invalid signature, an empty list and an
        // invalid date, so a reader has to check them before use.
        QVERIFY(!copy.manifestSignature.isValid());
        QVERIFY(copy.precomputedManifest.isEmpty());
        QVERIFY(!copy.releaseDate.isValid());
    }

    void wrongTypedMembersKeepDefaults()
    {
        // Nothing is converted or rounded: 1.5 is no integer and "2" is text, so both read as 0,
        // and only patch survives, giving 0.0.3. A bad member does not reject the whole record.
        const QJsonObject json {
            { QStringLiteral("major"), 1.5 },
            { QStringLiteral("minor"), QStringLiteral("2") },
            { QStringLiteral("patch"), 3 },
            { QStringLiteral("releaseSignature"), QStringLiteral("not an object") },
            { QStringLiteral("precomputedManifest"), QJsonObject { { QStringLiteral("filename"), QStringLiteral("a") } } },
        };
        const AppVersion read = AppVersion::fromJson(json);
        QCOMPARE(read.toString(), QStringLiteral("0.0.3"));
        QVERIFY(!read.releaseSignature.isValid());
        QVERIFY(read.precomputedManifest.isEmpty());

        // fromJson() does read precomputedManifest although toJson() never writes it. Elements are
        // not filtered: the number 7 and the empty object each yield a blank entry, hence a size
        // of 2.
        const AppVersion withNumber = AppVersion::fromJson(
            QJsonObject { { QStringLiteral("precomputedManifest"), QJsonArray { 7, QJsonObject {} } } });
        QCOMPARE(withNumber.precomputedManifest.size(), 2);
        const FileManifest odd = withNumber.precomputedManifest.first();
        QVERIFY(odd.filename.isEmpty() && odd.hash.isEmpty());
        QCOMPARE(odd.size, 0);
        QVERIFY(!odd.isExecutable && !odd.isRequired);
    }

    void fileEntries_data()
    {
        QTest::addColumn<QJsonObject>("json");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("executable");
        QTest::addColumn<bool>("required");
        QTest::newRow("number size") << QJsonObject { { "size", 4096 }, { "isExecutable", true } } << qint64(4096)
                                     << true << false;
        // Sizes are also accepted as digit text. The value exceeds the 32-bit range, so this row
        // fails if the size passes through an int on the way.
        QTest::newRow("digit text size") << QJsonObject { { "size", "123456789012" } } << qint64(123456789012) << false
                                         << false;
        // Flags are strict where sizes are lenient: only a JSON boolean counts, so the text "true"
        // and the number 1 both read as false.
        QTest::newRow("flags as text are false")
            << QJsonObject { { "isExecutable", "true" }, { "isRequired", 1 } } << qint64(0) << false << false;
        QTest::newRow("missing everything") << QJsonObject {} << qint64(0) << false << false;
    }

    void fileEntries()
    {
        QFETCH(QJsonObject, json);
        const FileManifest entry = FileManifest::fromJson(json);
        QTEST(entry.size, "size");
        QTEST(entry.isExecutable, "executable");
        QTEST(entry.isRequired, "required");
        // Writing and reading again must give the same size, whichever form toJson() picks for it,
        // number or text.
        QCOMPARE(FileManifest::fromJson(entry.toJson()).size, entry.size);
    }

    void dateTimeText_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("written");
        QTest::newRow("utc with milliseconds") << "2026-10-08T19:41:51.123Z" << "2026-10-08T19:41:51Z";
        QTest::newRow("utc") << "2026-10-08T19:41:51Z" << "2026-10-08T19:41:51Z";
        // The offset is kept as given; the time is not converted to 17:41:51Z.
        QTest::newRow("offset") << "2026-10-08T19:41:51+02:00" << "2026-10-08T19:41:51+02:00";
        // Text without a zone is local time to Qt and is written without one again, so the
        // expected text does not depend on the machine's time zone.
        QTest::newRow("local") << "2026-10-08T19:41:51" << "2026-10-08T19:41:51";
        QTest::newRow("empty") << "" << "";
        // Unreadable text gives an invalid date, which ends up as empty text just like the empty
        // row, not as an error.
        QTest::newRow("garbage") << "yesterday" << "";
    }

    void dateTimeText()
    {
        QFETCH(QString, read);
        const AppVersion parsed
            = AppVersion::fromJson(QJsonObject { { QStringLiteral("buildDate"), read } });
        QTEST(parsed.toJson().value(QLatin1String("buildDate")).toString(), "written");
    }

    void versionOrder_data()
    {
        QTest::addColumn<AppVersion>("left");
        QTest::addColumn<AppVersion>("right");
        // The result is compared exactly, so compare() must return -1, 0 or 1 and not a difference
        // between the numbers.
        QTest::addColumn<int>("order");
        QTest::newRow("patch") << version(0, 1, 6) << version(0, 1, 7) << -1;
        QTest::newRow("minor beats patch") << version(0, 2, 0) << version(0, 1, 99) << 1;
        QTest::newRow("major beats minor") << version(1, 0, 0) << version(0, 9, 9) << 1;
        // Compared as text, "10" would sort before "9" and the order would be reversed.
        QTest::newRow("numeric, not text") << version(0, 10, 0) << version(0, 9, 0) << 1;
        QTest::newRow("same") << version(3, 2, 1) << version(3, 2, 1) << 0;
    }

    void versionOrder()
    {
        QFETCH(AppVersion, left);
        QFETCH(AppVersion, right);
        QFETCH(int, order);
        QCOMPARE(left.compare(right), order);
        // Each row is also checked with its sides swapped, so "patch" expects -1 one way and 1 the
        // other.
        QCOMPARE(right.compare(left), -order);
        QCOMPARE(left.isSameVersion(right), order == 0);
    }

    void sameVersionIgnoresBuild()
    {
        AppVersion left = version(0, 1, 7);
        AppVersion right = version(0, 1, 7);
        left.buildHash = QStringLiteral("a");
        right.buildHash = QStringLiteral("b");
        // The current time changes with every run, but the outcome does not depend on it because
        // isSameVersion() looks past the build fields.
        right.buildDate = QDateTime::currentDateTimeUtc();
        QVERIFY(left.isSameVersion(right));
    }

    void packageJsonForms()
    {
        UpdatePackage package;
        package.version = version(0, 1, 7);
        package.files = { FileManifest { QStringLiteral("bin/app"), QStringLiteral("aa"), 10, true, true },
            FileManifest { QStringLiteral("lib/x.so"), QStringLiteral("bb"), 20, false, false } };
        package.releaseNotes = QStringLiteral("Notes ünïcode");
        package.releaseDate = ZirovaTest::utcTime("2026-11-01T00:00:00.000Z");
        // This check has to come before the signature is assigned: the key is left out only while
        // the signature is invalid.
        QVERIFY(!package.toJson().contains(QLatin1String("signature")));
        package.signature = validSignature(QStringLiteral("k"));

        const UpdatePackage copy = UpdatePackage::fromJson(package.toJson());
        QCOMPARE(copy.version.toString(), QStringLiteral("0.1.7"));
        QCOMPARE(copy.files.size(), 2);
        QCOMPARE(copy.files.at(1).filename, QStringLiteral("lib/x.so"));
        QCOMPARE(copy.files.at(0).isExecutable, true);
        QCOMPARE(copy.releaseNotes, package.releaseNotes);
        // Unlike the releaseDate of an AppVersion, the package's own one is written and survives
        // the round trip.
        QCOMPARE(copy.releaseDate, package.releaseDate);
        QCOMPARE(copy.signature.publicKeyId, QStringLiteral("k"));
    }
};

// Because the Q_OBJECT class is declared in a .cpp, the moc output has to be included here, after
// the class definition it refers to.
ZIROVA_TEST_GUILESS_MAIN(TestVersionRecords)
#include "tst_versionrecords.moc"
