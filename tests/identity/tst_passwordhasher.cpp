#include "identity/passwordhasher.h"
#include "zirovatest.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

namespace {

// Both formats worked out by Python's hashlib, which shares no code with ours: PBKDF2 over the
// salt's text, and 10000 chained SHA-256 rounds over the raw digests.
const char* const s_independentHashes = R"(
import base64, hashlib, json, sys
case = json.load(sys.stdin)
password = case["password"].encode("utf-8")
salt = case["salt"].encode("utf-8")
current = hashlib.pbkdf2_hmac("sha256", password, salt, 600000, 32)
digest = password + salt
for _ in range(10000):
    digest = hashlib.sha256(digest).digest()
print(json.dumps({"current": base64.b64encode(current).decode(),
                  "legacy": base64.b64encode(digest).decode()}))
)";

struct IndependentHashes
{
    QString current;
    QString legacy;
};

IndependentHashes computeIndependently(const QString& password, const QString& salt)
{
    QProcess python;
    python.start(QStringLiteral("python3"), { QStringLiteral("-c"), QString::fromUtf8(s_independentHashes) });
    if (!python.waitForStarted(10000)) {
        return {};
    }
    QJsonObject input;
    input.insert(QStringLiteral("password"), password);
    input.insert(QStringLiteral("salt"), salt);
    python.write(QJsonDocument(input).toJson(QJsonDocument::Compact));
    python.closeWriteChannel();
    if (!python.waitForFinished(60000) || python.exitCode() != 0) {
        python.kill();
        return {};
    }
    const QJsonObject output = QJsonDocument::fromJson(python.readAllStandardOutput()).object();
    return { output.value(QStringLiteral("current")).toString(),
        output.value(QStringLiteral("legacy")).toString() };
}

} // namespace

class TestPasswordHasher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(!QStandardPaths::findExecutable(QStringLiteral("python3")).isEmpty(),
            "python3 is needed to compute the expected hashes independently");
    }

    void bothFormatsMatchAnIndependentComputation_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("salt");
        QTest::newRow("hex salt, used as its text") << "correct horse"
                                                    << "0f1e2d3c4b5a69788796a5b4c3d2e1f0";
        QTest::newRow("UUID salt of the fallback") << "correct horse"
                                                   << "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
        QTest::newRow("non-ASCII password, hashed as UTF-8") << "pässwörd ✓ 密码"
                                                             << "00112233445566778899aabbccddeeff";
        QTest::newRow("empty password and salt") << ""
                                                 << "";
        QTest::newRow("password with surrounding blanks") << "  spaced  "
                                                          << "ffeeddccbbaa99887766554433221100";
    }

    void bothFormatsMatchAnIndependentComputation()
    {
        QFETCH(QString, password);
        QFETCH(QString, salt);
        const IndependentHashes expected = computeIndependently(password, salt);
        QVERIFY2(!expected.current.isEmpty() && !expected.legacy.isEmpty(), "python3 gave no result");

        const QString current = PasswordHasher::hashPassword(password, salt);
        QCOMPARE(current, expected.current);
        QCOMPARE(current.size(), 44);
        QCOMPARE(PasswordHasher::hashPasswordLegacy(password, salt), expected.legacy);

        // A hash in the older format still verifies, and the answer says it wants upgrading.
        QCOMPARE(
            PasswordHasher::matchPassword(password, salt, expected.legacy), PasswordHasher::Match::Legacy);
    }

    void mismatchesAreRefused_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("salt");
        QTest::addColumn<QString>("storedHash");
        const QString salt = QStringLiteral("0f1e2d3c4b5a69788796a5b4c3d2e1f0");
        const QString stored = PasswordHasher::hashPassword(QStringLiteral("right password"), salt);
        QString otherCase = stored;
        for (QChar& character : otherCase) {
            character = character.isUpper() ? character.toLower() : character.toUpper();
        }
        QTest::newRow("wrong password") << "wrong password" << salt << stored;
        QTest::newRow("other salt") << "right password"
                                    << "0f1e2d3c4b5a69788796a5b4c3d2e1f1" << stored;
        QTest::newRow("hash differing only in letter case") << "right password" << salt << otherCase;
        QTest::newRow("hash cut short") << "right password" << salt << stored.left(43);
        QTest::newRow("no stored hash") << "right password" << salt << QString();
    }

    void mismatchesAreRefused()
    {
        QFETCH(QString, password);
        QFETCH(QString, salt);
        QFETCH(QString, storedHash);
        QCOMPARE(PasswordHasher::matchPassword(password, salt, storedHash), PasswordHasher::Match::None);
        QVERIFY(!PasswordHasher::verifyPassword(password, salt, storedHash));
    }

    void saltsAreFreshLowercaseHex()
    {
        static const QRegularExpression shape(QStringLiteral("^[0-9a-f]{32}$"));
        QSet<QString> seen;
        for (int round = 0; round < 50; ++round) {
            const QString salt = PasswordHasher::generateSalt();
            QVERIFY2(shape.match(salt).hasMatch(), qPrintable(salt));
            seen.insert(salt);
        }
        QCOMPARE(seen.size(), 50);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestPasswordHasher)
#include "tst_passwordhasher.moc"
