/*
 * Tests how a node gathers its own log files for sending and how it treats names and compressed
 * data received from others. Collecting is run against temporary folders filled with files of
 * chosen size and age, and the resulting JSON entries are unpacked again to check their sizes.
 * Received data is tested through two functions that need no connection: one turns a foreign name
 * into a plain file name, the other inflates a block only if it matches the length it claims and
 * stays under a limit.
 */
#include "core/asynclogger.h"
#include "network/networkmanager.h"
#include "network/peertable.h"
#include "network/remotelogexchange.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

namespace {

// Creates a file of the given size and dates it back, so that tests control which log counts as
// newest. A size of 0 succeeds too, since writing nothing returns 0.
bool writeLog(const QString& folder, const QString& name, qint64 bytes, int minutesAgo)
{
    QFile file(folder + QLatin1Char('/') + name);
    // Written out before the time is set, or closing would set it again.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(bytes, 'x')) != bytes || !file.flush()) {
        return false;
    }
    const QDateTime time = QDateTime::currentDateTime().addSecs(-60 * minutesAgo);
    return file.setFileTime(time, QFileDevice::FileModificationTime);
}

QStringList namesOf(const QJsonArray& files)
{
    QStringList names;
    for (const QJsonValue& file : files) {
        names.append(file.toObject().value("name").toString());
    }
    return names;
}

// Overwrites the length that qCompress() puts before its stream, four bytes with the highest
// first: 5000 becomes 0, 0, 0x13, 0x88. The stream itself stays intact. The data must hold at
// least four bytes, and the caller's array is untouched because the parameter is a copy.
QByteArray withClaimedLength(QByteArray compressed, quint32 length)
{
    compressed[0] = char(length >> 24);
    compressed[1] = char(length >> 16);
    compressed[2] = char(length >> 8);
    compressed[3] = char(length);
    return compressed;
}

} // namespace

// What a node sends of its logs, and what it accepts of another's.
class TestRemoteLogExchange : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The logs offered are the ones the rotating log writer writes, wherever it was pointed.
    void ownLogsAreTheWritersFiles()
    {
        QTemporaryDir folder;
        const QString path = QDir(folder.path()).filePath("debug_log_2026-01-01_00-00-00.txt");
        AsyncLogger::create()->setLogFilePath(path);
        // The file needs some content, because empty logs are not collected. The flush makes sure
        // the line is in the file before it is read.
        AsyncLogger::instance()->post("a line worth sending");
        AsyncLogger::flushToFileNow();
        PeerTable peers;
        NetworkManager network;
        RemoteLogExchange exchange(&network, peers);
        // The exchange was built while the logger existed but is asked for its folder only now, so
        // the answer must not depend on the logger still being there.
        AsyncLogger::destroy();
        QCOMPARE(exchange.logFolder(), QFileInfo(path).absolutePath());
        qint64 original = 0;
        qint64 compressed = 0;
        QCOMPARE(namesOf(exchange.collectLocalLogsForUpload(original, compressed)),
            QStringList { QFileInfo(path).fileName() });
    }

    void receivedNamesStayInsideTheFolder_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("safe");
        // A run of separators, white space or other unwanted characters becomes one underscore,
        // and a name that would begin with a dot gets a 0 in front. For "../../etc/passwd" the
        // three slashes turn into underscores, the inner dots stay, and the result is
        // "0.._.._etc_passwd".
        QTest::newRow("plain") << "debug_log_1.txt"
                               << "debug_log_1.txt";
        QTest::newRow("leading dot") << ".bashrc"
                                     << "0.bashrc";
        QTest::newRow("parent folders") << "../../etc/passwd"
                                        << "0.._.._etc_passwd";
        QTest::newRow("backslashes") << "..\\..\\x.txt"
                                     << "0.._.._x.txt";
        QTest::newRow("only separators") << "///"
                                         << "_";
        QTest::newRow("drive and shell characters") << "C:*?<>|\"x"
                                                    << "C_x";
        QTest::newRow("white space runs") << "a  \t b.txt"
                                          << "a_b.txt";
        QTest::newRow("empty") << ""
                               << "fallback.txt";
    }
    void receivedNamesStayInsideTheFolder()
    {
        QFETCH(QString, name);
        QFETCH(QString, safe);
        QCOMPARE(sanitizeForFilename(name, "fallback.txt"), safe);
    }

    void compressedDataIsHeldToItsClaim_data()
    {
        // 16 bytes repeated 100 times make 1600 bytes, the only length the block can honestly
        // claim. The false claims below lie on both sides of it.
        const QByteArray text = QByteArray("a line of a log\n").repeated(100);
        const QByteArray compressed = qCompress(text, 6);
        QTest::addColumn<QByteArray>("compressed");
        QTest::addColumn<bool>("accepted");
        QTest::newRow("honest") << compressed << true;
        // 1u << 31 is 2147483648, far above the limit of 1048576 that the test passes, so the
        // claim alone is reason to refuse.
        QTest::newRow("claims more than the limit") << withClaimedLength(compressed, 1u << 31) << false;
        // Claims 100 bytes while the stream holds 1600. Inflating must not run past the claim, and
        // a result cut off at 100 bytes is not accepted either.
        QTest::newRow("inflates beyond its claim") << withClaimedLength(compressed, 100) << false;
        // 5000 is within the limit, so this can only be noticed by comparing the claim with the
        // 1600 bytes that come out.
        QTest::newRow("claims more than it holds") << withClaimedLength(compressed, 5000) << false;
        // The length in front survives the cut and is still correct; only the stream ends early.
        QTest::newRow("damaged stream") << compressed.left(compressed.size() / 2) << false;
        QTest::newRow("claims nothing") << withClaimedLength(compressed, 0) << false;
        // Fewer bytes than the length field itself. The explicit size is needed because the array
        // would otherwise end at the first zero byte and be empty.
        QTest::newRow("too short") << QByteArray("\0\0", 2) << false;
    }
    void compressedDataIsHeldToItsClaim()
    {
        QFETCH(QByteArray, compressed);
        QFETCH(bool, accepted);
        const std::optional<QByteArray> content
            = RemoteLogExchange::uncompressBounded(compressed, 1024 * 1024);
        QCOMPARE(content.has_value(), accepted);
        if (accepted) {
            QCOMPARE(*content, QByteArray("a line of a log\n").repeated(100));
        }
    }

    void newestLogsAreCollectedWithinTheBundleLimits_data()
    {
        QTest::addColumn<QList<qint64>>("sizes"); // newest first
        QTest::addColumn<QStringList>("sent");
        // At most five files are sent, so the oldest of the six stays behind.
        QTest::newRow("six small files") << QList<qint64> { 100, 100, 100, 100, 100, 100 }
                                         << QStringList { "debug_log_0.txt", "debug_log_1.txt",
                                                "debug_log_2.txt", "debug_log_3.txt", "debug_log_4.txt" };
        // The newest file is sent even though it is larger than the pair in the next row, which is
        // too much for one bundle. Nothing is added to it, not even 100 bytes.
        QTest::newRow("a large newest file")
            << QList<qint64> { 3 * 1024 * 1024, 100 } << QStringList { "debug_log_0.txt" };
        // Together 2560 KiB. The files consist of one repeated letter and shrink to a small
        // fraction, so the limit must apply to the size before compression.
        QTest::newRow("two that exceed the bundle together")
            << QList<qint64> { 1536 * 1024, 1024 * 1024 } << QStringList { "debug_log_0.txt" };
        // A skipped file does not end the search: the next older one is still sent, here and in
        // the row below.
        QTest::newRow("empty files are skipped")
            << QList<qint64> { 0, 100 } << QStringList { "debug_log_1.txt" };
        // One byte above the limit for a single file. Unlike the 3 MiB file above, it is passed
        // over even though it is the newest.
        QTest::newRow("a file beyond any bundle is skipped")
            << QList<qint64> { RemoteLogExchange::MaximumFileBytes + 1, 100 }
            << QStringList { "debug_log_1.txt" };
    }
    void newestLogsAreCollectedWithinTheBundleLimits()
    {
        QFETCH(QList<qint64>, sizes);
        QFETCH(QStringList, sent);
        QTemporaryDir folder;
        // The index serves as both number and age in minutes, so debug_log_0.txt is the newest and
        // a higher number means an older file.
        for (int index = 0; index < sizes.size(); ++index) {
            QVERIFY(writeLog(
                folder.path(), QStringLiteral("debug_log_%1.txt").arg(index), sizes.at(index), index));
        }
        // As recent as the newest log and of an acceptable size, so only its name can keep it out.
        QVERIFY(writeLog(folder.path(), "other.txt", 100, 0));
        PeerTable peers;
        NetworkManager network;
        // The exchange is given a pointer to the network object, which is declared first and so
        // destroyed after it.
        RemoteLogExchange exchange(&network, peers);
        exchange.setLogFolder(folder.path());
        qint64 original = 0;
        qint64 compressed = 0;
        const QJsonArray files = exchange.collectLocalLogsForUpload(original, compressed);
        QCOMPARE(namesOf(files), sent);
        qint64 expected = 0;
        for (const QJsonValue& file : files) {
            expected += qint64(file.toObject().value("originalSize").toDouble());
            // The content travels as base64 over the qCompress() format, so qUncompress() can
            // restore it and show whether the stated original size is true.
            const QByteArray data
                = QByteArray::fromBase64(file.toObject().value("data").toString().toLatin1());
            QCOMPARE(qUncompress(data).size(), qint64(file.toObject().value("originalSize").toDouble()));
        }
        QCOMPARE(original, expected);
        // Holds in each row, since at least one file is sent in all of them.
        QVERIFY(compressed > 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRemoteLogExchange)
#include "tst_remotelogexchange.moc"
