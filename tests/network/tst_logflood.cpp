#include "core/asynclogger.h"
#include "core/loggingutils.h"
#include "core/messagehandler.h"
#include "loopbacknode.h"
#include "zirovatest.h"

#include <QDir>
#include <QTemporaryDir>

namespace {

// Far below what two nodes write while they start and meet, so the bounds are put to work.
constexpr qint64 FileBytes = 1024;
constexpr int KeptFiles = 2;
constexpr int FloodMessages = 3000;
// Lines the node may write while the flood lasts: a few for the flood's kind of warning, and
// whatever its own work writes meanwhile, but nothing like a line per message.
constexpr int FloodLines = FloodMessages / 20;

} // namespace

// A peer floods a node over a real session with messages the node refuses and with requests
// it handles: the node's log folder stays within its bounds.
class TestLogFlood : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void floodThroughASessionLeavesTheLogFolderWithinItsBounds()
    {
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        AsyncLogger* logger = AsyncLogger::create();
        logger->setLimits(FileBytes, KeptFiles);
        logger->setLogFilePath(folder.filePath(logFileName(QDateTime::currentDateTime())));
        applyVerboseLogging(false);
        qInstallMessageHandler(customMessageHandler);
        QList<QString> written;
        connect(logger, &AsyncLogger::batchReady, this,
            [&written](const QList<QString>& lines) { written += lines; });
        {
            LoopbackNode alice("alice");
            LoopbackNode bob("bob");
            alice.dial(bob);
            QVERIFY(bob.waitForPeer(alice.userId(), true));
            QVERIFY(alice.waitForPeer(bob.userId(), true));
            QTest::qWait(4 * AsyncLogger::FlushIntervalMs);
            const qsizetype beforeFlood = written.size();
            for (int index = 0; index < FloodMessages; ++index) {
                // An administrator's command from an ordinary user: refused, with a warning.
                const QJsonObject kick { { "type", "admin_kick" }, { "reason", QString::number(index) } };
                // A request the node answers.
                const QJsonObject text { { "type", "text_request" } };
                QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), index % 2 ? kick : text));
            }
            QVERIFY(alice.manager().sendMessageToPeer(bob.userId(), LoopbackNode::note("done")));
            QVERIFY(bob.waitForNotes(1, 30000));
            QTest::qWait(4 * AsyncLogger::FlushIntervalMs);
            const QList<QString> flood = written.mid(beforeFlood);
            // The flood's warnings were held back after the first few, and no line was written
            // for each message.
            QVERIFY2(flood.size() < FloodLines, qPrintable(QString::number(flood.size())));
            QVERIFY(flood.filter("Admin kick rejected").size() <= RepeatedLineLimiter::Burst);
        }
        qInstallMessageHandler(nullptr);
        AsyncLogger::destroy();

        const QFileInfoList logs = QDir(folder.path()).entryInfoList({ "debug_log_*.txt" }, QDir::Files);
        qint64 total = 0;
        for (const QFileInfo& log : logs) {
            total += log.size();
        }
        QVERIFY2(logs.size() <= KeptFiles, qPrintable(QString::number(logs.size())));
        QVERIFY2(total <= KeptFiles * FileBytes, qPrintable(QString::number(total)));
        const qsizetype writtenBytes = written.join('\n').toUtf8().size();
        QVERIFY2(writtenBytes > 2 * KeptFiles * FileBytes, qPrintable(QString::number(writtenBytes)));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestLogFlood)
#include "tst_logflood.moc"
