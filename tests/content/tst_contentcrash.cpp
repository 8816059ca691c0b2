/*
 * Runs a separate driver process against one store directory, kills it mid-work twelve times, then
 * walks the store once and checks the files left behind. The store is kept between rounds, so each
 * later driver starts on whatever the earlier kills left. The checks run only after the last kill,
 * so they judge the accumulated result.
 */
#include "programrun.h"
#include "zirovatest.h"

#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

// A node killed (SIGKILL) while it saves pages, community pages and attachments leaves
// every file whole: each page file and attachment list parses, and each listed attachment
// is one complete version of its file, old or new.
class TestContentCrash : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void filesStayWholeWhenKilledWhileSaving();
};

void TestContentCrash::filesStayWholeWhenKilledWhileSaving()
{
    QTemporaryDir directory;
    const QString store = directory.path() + QStringLiteral("/store");
    const QString scratch = directory.path() + QStringLiteral("/scratch");
    // The fixed seed gives the same sequence of delays on each run of the test; the exact point of
    // the kill still depends on process timing.
    QRandomGenerator random(7);
    for (int kill = 0; kill < 12; ++kill) {
        QProcess driver;
        driver.setProcessEnvironment(
            ZirovaTest::isolatedEnvironment(directory.path() + QStringLiteral("/env")));
        driver.start(QStringLiteral(ZIROVA_CONTENT_CRASH_DRIVER), { store, scratch });
        QVERIFY(driver.waitForStarted(10000));
        QVERIFY(driver.waitForReadyRead(120000));
        QCOMPARE(driver.readLine().trimmed(), QByteArray("ready"));
        // Counted from the "ready" line, the kill lands 20 to 169 ms later, since bounded(150)
        // yields 0 to 149.
        QTest::qWait(20 + random.bounded(150));
        // A driver that had already exited would leave nothing to interrupt, so the round would
        // prove nothing.
        QCOMPARE(driver.state(), QProcess::Running);
        driver.kill();
        QVERIFY(driver.waitForFinished(10000));
    }

    int pageFiles = 0;
    int attachmentFiles = 0;
    QDirIterator it(store, { QStringLiteral("*.json") }, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QJsonParseError error;
        const QJsonDocument document = QJsonDocument::fromJson(ZirovaTest::readFileBytes(path), &error);
        QVERIFY2(error.error == QJsonParseError::NoError,
            qPrintable(path + QStringLiteral(": ") + error.errorString()));
        // Any JSON file not named attachments.json counts as a page and must hold a non-empty
        // object.
        if (it.fileName() != QLatin1String("attachments.json")) {
            QVERIFY2(document.isObject() && !document.object().isEmpty(), qPrintable(path));
            ++pageFiles;
            continue;
        }
        QVERIFY2(document.isArray(), qPrintable(path));
        for (const QJsonValue& entry : document.array()) {
            const QString copy
                = it.fileInfo().path() + QLatin1Char('/') + entry.toObject().value("destFile").toString();
            const QByteArray bytes = ZirovaTest::readFileBytes(copy);
            // The size check must come first: it returns on a mismatch, so at(0) below never reads
            // an empty array.
            QCOMPARE(bytes.size(), 256 * 1024);
            // All 262144 bytes must equal the first one, so a file mixing two different fill bytes
            // fails.
            QCOMPARE(bytes.count(bytes.at(0)), bytes.size());
            ++attachmentFiles;
        }
    }
    // These minimums stop an empty or nearly empty store from passing because the loop had little
    // to check.
    QVERIFY(pageFiles >= 16);
    QVERIFY(attachmentFiles >= 4);
}

ZIROVA_TEST_GUILESS_MAIN(TestContentCrash)
#include "tst_contentcrash.moc"
