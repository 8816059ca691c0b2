/*
 * Checks who counts as the founder: built-in values apply until the settings replace them, and a
 * key is accepted when its fingerprint equals the pinned one and the user id matches. The tests
 * write to the application's settings and then ask the static functions of FirstAdminConfig again,
 * so the settings store is the state they share. init() empties it before each run, which makes
 * the first answers in a test the built-in ones. Tests that need those defaults must read them
 * before they write an override.
 */
#include "core/firstadminconfig.h"

#include "zirovatest.h"

#include <QCryptographicHash>
#include <QSettings>

class TestFirstAdminConfig : public QObject
{
    Q_OBJECT

private:
    // The name is the part before "_public.pem", so "alice" reads keys/alice_public.pem from the
    // fixtures.
    static QByteArray fixtureKey(const char* name)
    {
        return ZirovaTest::fixtureText(QStringLiteral("keys/%1_public.pem").arg(QLatin1String(name)))
            .toUtf8();
    }

    // Writes id, key and fingerprint as a matching set. The fingerprint is computed from the same
    // key, so a later refusal stems from the arguments under test and not from the settings.
    static void useTestFounder(const QString& userId)
    {
        const QByteArray pem = fixtureKey("founder_test");
        QSettings settings;
        settings.setValue(FirstAdminConfig::UserIdKey, userId);
        settings.setValue(FirstAdminConfig::PublicKeyPemKey, QString::fromUtf8(pem));
        settings.setValue(FirstAdminConfig::KeyFingerprintKey, FirstAdminConfig::derFingerprint(pem));
    }

private Q_SLOTS:
    // Qt Test calls this before every data row too, so a malformed value from one row cannot reach
    // the next.
    void init() { QSettings().clear(); }

    void builtInFounderIsConsistent()
    {
        const QString pem = FirstAdminConfig::founderPublicKeyPem();
        // The exact length catches a lost or added line break, which the fingerprint would miss:
        // the rows further down show that line ends and blank lines do not change it.
        QCOMPARE(pem.size(), 800);
        QVERIFY(pem.endsWith(QLatin1Char('\n')));
        QCOMPARE(FirstAdminConfig::pinnedFingerprint(), FirstAdminConfig::derFingerprint(pem.toUtf8()));
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(FirstAdminConfig::founderUserId(), pem.toUtf8()));
        QCOMPARE(FirstAdminConfig::founderUsername(), QStringLiteral("founder"));
        QCOMPARE(FirstAdminConfig::founderDisplayName(), QStringLiteral("ZirovaNet Founder"));
    }

    void verifyFounderIdentity_data()
    {
        QTest::addColumn<QString>("userId");
        QTest::addColumn<QByteArray>("publicKey");
        QTest::addColumn<bool>("expected");
        // Kept apart from the result because there are two kinds of refusal: a wrong or empty id
        // and an empty key are refused quietly, while a different key under the founder's id is
        // also reported.
        QTest::addColumn<bool>("securityWarning");

        const QString founderId = QStringLiteral("0123456789abcdef");
        const QByteArray key = fixtureKey("founder_test");
        QByteArray crlf = key;
        crlf.replace("\n", "\r\n");
        QByteArray blankLines = key;
        // Puts an empty line and a line of three spaces after every line of the key, the sort of
        // damage that copying text can do.
        blankLines.replace("\n", "\n\n   \n");
        // Lines of the marker form are left out of the fingerprint whatever they say, so only the
        // key body between them counts.
        QByteArray extraMarkers = "-----SOME HEADER-----\n" + key + "-----TRAILER-----\n";

        QTest::newRow("founder with pinned key") << founderId << key << true << false;
        QTest::newRow("CRLF line ends") << founderId << crlf << true << false;
        QTest::newRow("blank lines and indentation") << founderId << blankLines << true << false;
        QTest::newRow("extra marker lines") << founderId << extraMarkers << true << false;
        // Ids are compared with case, so the upper-case form is another user, and no key warning
        // is due.
        QTest::newRow("founder id in upper case") << founderId.toUpper() << key << false << false;
        QTest::newRow("other user with pinned key")
            << QStringLiteral("fedcba9876543210") << key << false << false;
        QTest::newRow("empty user id") << QString() << key << false << false;
        QTest::newRow("empty key") << founderId << QByteArray() << false << false;
        QTest::newRow("another key") << founderId << fixtureKey("alice") << false << true;
        // Text that is no key still gets a fingerprint, so it is treated like any foreign key and
        // reported.
        QTest::newRow("garbage key") << founderId << QByteArray("not a key at all") << false << true;
    }

    void verifyFounderIdentity()
    {
        QFETCH(QString, userId);
        QFETCH(QByteArray, publicKey);
        QFETCH(bool, expected);
        QFETCH(bool, securityWarning);

        useTestFounder(QStringLiteral("0123456789abcdef"));
        if (securityWarning) {
            // The pattern is anchored at both ends and accepts just the first 16 hex digits of
            // each fingerprint, so a message that printed more would not match.
            QTest::ignoreMessage(QtWarningMsg,
                QRegularExpression(QStringLiteral("^\\[SECURITY\\] Founder public key fingerprint "
                                                  "MISMATCH! expected: [0-9a-f]{16}\\.\\.\\. "
                                                  "got: [0-9a-f]{16}\\.\\.\\.$")));
        } else {
            // A single dot matches any warning that has text, so a row that should be quiet fails
            // on whatever is logged.
            QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
        }
        QCOMPARE(FirstAdminConfig::verifyFounderIdentity(userId, publicKey), expected);
    }

    void overrideReplacesBuiltInFounder()
    {
        // Taken before the override is written; afterwards the same functions return the test
        // founder.
        const QString defaultId = FirstAdminConfig::founderUserId();
        const QByteArray defaultKey = FirstAdminConfig::founderPublicKeyPem().toUtf8();

        useTestFounder(QStringLiteral("0123456789abcdef"));
        QCOMPARE(FirstAdminConfig::founderPublicKeyPem().toUtf8(), fixtureKey("founder_test"));
        // The former founder loses the role entirely: the old id no longer matches, and below, the
        // old key fails under the new id.
        QVERIFY(!FirstAdminConfig::verifyFounderIdentity(defaultId, defaultKey));
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("MISMATCH")));
        QVERIFY(!FirstAdminConfig::verifyFounderIdentity(QStringLiteral("0123456789abcdef"), defaultKey));
    }

    void keyAloneAlsoMovesThePin()
    {
        // A deployment that sets only the key must not keep trusting the default founder's key.
        const QByteArray key = fixtureKey("founder_test");
        QSettings().setValue(FirstAdminConfig::PublicKeyPemKey, QString::fromUtf8(key));
        QCOMPARE(FirstAdminConfig::pinnedFingerprint(), FirstAdminConfig::derFingerprint(key));
        // The id was not set, so the built-in one stays in force and is now paired with the key
        // from the settings.
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(FirstAdminConfig::founderUserId(), key));
    }

    void malformedSettingsAreIgnored_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");

        // Each value fails one rule: an id has 16 lower-case hex digits, a fingerprint has 64.
        // "0123" is too short, 64 times "z" has the right length but the wrong characters, and the
        // truncated one has 16 valid digits instead of 64.
        QTest::newRow("user id in upper case")
            << QString::fromLatin1(FirstAdminConfig::UserIdKey) << QStringLiteral("0123456789ABCDEF");
        QTest::newRow("user id too short")
            << QString::fromLatin1(FirstAdminConfig::UserIdKey) << QStringLiteral("0123");
        QTest::newRow("fingerprint not hex")
            << QString::fromLatin1(FirstAdminConfig::KeyFingerprintKey) << QStringLiteral("z").repeated(64);
        QTest::newRow("fingerprint truncated")
            << QString::fromLatin1(FirstAdminConfig::KeyFingerprintKey) << QStringLiteral("051c05f70d2330c1");
        // Bare base64 without the BEGIN and END lines is refused as a setting.
        QTest::newRow("key not PEM") << QString::fromLatin1(FirstAdminConfig::PublicKeyPemKey)
                                     << QStringLiteral("MIICIjANBgkqhkiG9w0BAQEFAAOCAg8A");
    }

    void malformedSettingsAreIgnored()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);

        const QString defaultId = FirstAdminConfig::founderUserId();
        const QString defaultFingerprint = FirstAdminConfig::pinnedFingerprint();
        const QString defaultKey = FirstAdminConfig::founderPublicKeyPem();

        QSettings().setValue(key, value);
        // Reported once per process, however often the founder is checked.
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^\\[FirstAdminConfig\\] Ignoring the "
                                              "setting ")
                + QRegularExpression::escape(key)));
        for (int round = 0; round < 3; ++round) {
            // All three values are asked each time, since one bad setting must not disturb the
            // others either.
            QCOMPARE(FirstAdminConfig::founderUserId(), defaultId);
            QCOMPARE(FirstAdminConfig::pinnedFingerprint(), defaultFingerprint);
            QCOMPARE(FirstAdminConfig::founderPublicKeyPem(), defaultKey);
        }
        QVERIFY(FirstAdminConfig::verifyFounderIdentity(defaultId, defaultKey.toUtf8()));
    }

    // The founder is read once and kept; a save of the settings, however soon after a read
    // and however alike in size, must still be seen by the next ask.
    void everySaveIsSeenByTheNextAsk()
    {
        const QString defaultId = FirstAdminConfig::founderUserId();
        const QString defaultFingerprint = FirstAdminConfig::pinnedFingerprint();
        // All ids have 16 characters, and the third differs from the first only in its last digit.
        // The file keeps its size from save to save, so a cache that relied on size would return
        // the previous id.
        const QStringList ids { QStringLiteral("0123456789abcdef"), QStringLiteral("fedcba9876543210"),
            QStringLiteral("0123456789abcdee") };
        for (const QString& id : ids) {
            QSettings().setValue(FirstAdminConfig::UserIdKey, id);
            QCOMPARE(FirstAdminConfig::founderUserId(), id);
        }
        const QByteArray key = fixtureKey("founder_test");
        QSettings().setValue(FirstAdminConfig::PublicKeyPemKey, QString::fromUtf8(key));
        QCOMPARE(FirstAdminConfig::pinnedFingerprint(), FirstAdminConfig::derFingerprint(key));
        // Removing settings counts as a change as well: the kept founder has to give way to the
        // built-in one.
        QSettings().clear();
        QCOMPARE(FirstAdminConfig::founderUserId(), defaultId);
        QCOMPARE(FirstAdminConfig::pinnedFingerprint(), defaultFingerprint);
    }

    void namesFollowSettings()
    {
        QSettings settings;
        settings.setValue(FirstAdminConfig::UsernameKey, QStringLiteral("genesis"));
        settings.setValue(FirstAdminConfig::DisplayNameKey, QStringLiteral("Genesis Founder"));
        // The settings object is still alive here. QSettings objects for the same file share their
        // values within a process, so the new name is visible without a sync.
        QCOMPARE(FirstAdminConfig::founderUsername(), QStringLiteral("genesis"));
        QCOMPARE(FirstAdminConfig::founderDisplayName(), QStringLiteral("Genesis Founder"));
    }

    void textWithoutBodyIsHashedWhole()
    {
        // Both lines are markers, which leaves an empty body. Hashing that would give every such
        // text the same fingerprint, so the whole text is hashed instead.
        const QByteArray text("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n");
        QCOMPARE(FirstAdminConfig::derFingerprint(text),
            QString::fromLatin1(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex()));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestFirstAdminConfig)
#include "tst_firstadminconfig.moc"
