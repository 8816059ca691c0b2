/*
 * Checks the logger from post to output: lines posted from one or more threads are stamped,
 * written to a file and emitted in batches once the event loop runs. startLogger() creates the one
 * instance and gathers its batches in m_received; a test then posts lines, lets the event loop run
 * and compares m_received and the file. cleanup() destroys the instance after each test, so the
 * next begins with a new one. The fatal-message test runs this program again as a child process,
 * since a fatal line ends the process that logs it.
 */
#include "core/asynclogger.h"
#include "core/loggingutils.h"
#include "core/messagehandler.h"
#include "zirovatest.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <memory>
#include <vector>

namespace {

const char* const s_childDirectoryVariable = "ZIROVA_LOGGER_CHILD_DIRECTORY";
const QRegularExpression s_stampedLine(QStringLiteral(R"(^\[\d{2}:\d{2}:\d{2}\.\d{3}\] )"));

// An unreadable file and an empty one both give an empty list. Blank lines are dropped, so the
// newline that ends the file does not count as a line.
QStringList fileLines(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        return {};
    }
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

// Strips the time stamp, so lines can be compared with what was posted.
QString withoutStamp(const QString& line)
{
    // The stamp is 15 characters long: [05:06:07.089] is two brackets around twelve characters of
    // time, and a space follows. A shorter line gives an empty string.
    return line.mid(15);
}

} // namespace

class TestAsyncLogger : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_directory;
    // Grows over a whole test, so the counts passed to waitForLines() are totals since
    // startLogger(), not numbers of new lines.
    QList<QString> m_received;

    // Meant to be called once in a test. create() hands back the running instance, so a second
    // call would connect to it again and add each line to m_received twice.
    AsyncLogger* startLogger()
    {
        m_received.clear();
        AsyncLogger* logger = AsyncLogger::create();
        connect(logger, &AsyncLogger::batchReady, this,
            [this](const QList<QString>& batch) { m_received += batch; });
        return logger;
    }

    // Waits for at least count lines, and more do not make it fail. Tests that care about extra or
    // repeated lines compare the size afterwards.
    bool waitForLines(int count)
    {
        // A bound for a loaded machine: the wait ends as soon as the lines are there.
        return QTest::qWaitFor([&] { return m_received.size() >= count; }, 60000);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(m_directory.isValid()); }

    // Some tests create no logger and one has already destroyed it, so destroy() has to accept
    // that there is none.
    void cleanup()
    {
        AsyncLogger::destroy();
        QVERIFY(AsyncLogger::instance() == nullptr);
    }

    void linesAreStampedWrittenAndEmittedInOrder()
    {
        AsyncLogger* logger = startLogger();
        QCOMPARE(AsyncLogger::instance(), logger);
        QCOMPARE(AsyncLogger::create(), logger);
        const QString path = m_directory.filePath("order.txt");
        logger->setLogFilePath(path);
        QVERIFY(logger->hasOpenLogFile());

        // Set up before the posts, as the count of one further down covers the batches since this
        // line. No event loop runs between the two posts, so both lines are expected in a single
        // batch.
        QSignalSpy batches(logger, &AsyncLogger::batchReady);
        logger->post("first");
        logger->post("[Component] second");
        QVERIFY(batches.wait(2000));
        QCOMPARE(m_received.size(), 2);
        for (const QString& line : std::as_const(m_received)) {
            QVERIFY2(s_stampedLine.match(line).hasMatch(), qPrintable(line));
        }
        QCOMPARE(withoutStamp(m_received.at(0)), QString("first"));
        QCOMPARE(withoutStamp(m_received.at(1)), QString("[Component] second"));
        QCOMPARE(fileLines(path), QStringList(m_received));

        // Nothing pending: nothing is emitted, and the logger's timer rests, so an idle
        // process is not woken twenty times a second for nothing.
        QTest::qWait(4 * AsyncLogger::FlushIntervalMs);
        QCOMPARE(batches.size(), 1);
        // The timer is found by its object name, so renaming it in the logger breaks this lookup
        // and the one in the next test.
        const auto* flushTimer = logger->findChild<QTimer*>(QStringLiteral("flushTimer"));
        QVERIFY(flushTimer);
        QVERIFY(!flushTimer->isActive());

        // A line posted from another thread wakes it again.
        std::unique_ptr<QThread> poster(QThread::create([logger] { logger->post("third"); }));
        poster->start();
        // This wait blocks without running an event loop; the line is delivered during
        // batches.wait() below.
        QVERIFY(poster->wait(5000));
        QVERIFY(batches.wait(2000));
        QCOMPARE(withoutStamp(m_received.value(2)), QString("third"));
        QTest::qWait(4 * AsyncLogger::FlushIntervalMs);
        QVERIFY(!flushTimer->isActive());
    }

    // A warning held back by the repeat limiter is still told when its window ends, though no
    // other line comes to wake the logger: the timer is set for that moment.
    void heldBackWarningsKeepTheTimerSetForTheirSummary()
    {
        AsyncLogger* logger = startLogger();
        // Posts Burst + 1 warnings. They differ in their number alone and are to count as repeats,
        // so one is held back and Burst lines arrive.
        for (int copy = 0; copy <= RepeatedLineLimiter::Burst; ++copy) {
            logger->postWarning(QStringLiteral("[Peer] bad message %1").arg(copy));
        }
        QVERIFY(waitForLines(RepeatedLineLimiter::Burst));
        // Gives the ordinary flush time to finish; a timer still active after this is waiting for
        // the summary.
        QTest::qWait(4 * AsyncLogger::FlushIntervalMs);
        const auto* flushTimer = logger->findChild<QTimer*>(QStringLiteral("flushTimer"));
        QVERIFY(flushTimer);
        QVERIFY(flushTimer->isActive());
        // The five seconds allow for the time spent since the first warning.
        QVERIFY(flushTimer->remainingTime() > RepeatedLineLimiter::WindowMs - 5000);
    }

    void switchingFilesAppendsAndKeepsEarlierLines()
    {
        const QString firstPath = m_directory.filePath("first.txt");
        const QString secondPath = m_directory.filePath("second.txt");
        {
            // The inner block closes the file, and so writes its bytes out, before the logger
            // opens it.
            QFile existing(secondPath);
            QVERIFY(existing.open(QIODevice::WriteOnly | QIODevice::Text));
            existing.write("earlier session\n");
        }
        AsyncLogger* logger = startLogger();
        logger->setLogFilePath(firstPath);
        logger->post("to first");
        // Makes sure the line is written before the path changes, so that it belongs to the first
        // file beyond doubt.
        QVERIFY(waitForLines(1));
        logger->setLogFilePath(secondPath);
        logger->post("to second");
        QVERIFY(waitForLines(2));
        QCOMPARE(fileLines(firstPath).size(), 1);
        QVERIFY(fileLines(firstPath).at(0).endsWith("to first"));
        const QStringList second = fileLines(secondPath);
        QCOMPARE(second.size(), 2);
        QCOMPARE(second.at(0), QString("earlier session"));
        QVERIFY(second.at(1).endsWith("to second"));
    }

    void postsFromManyThreadsArriveOnceInOrderOnTheGuiThread()
    {
        constexpr int threadCount = 8;
        constexpr int postsPerThread = 1000;
        AsyncLogger* logger = startLogger();
        QThread* guiThread = QThread::currentThread();
        bool everyBatchOnGuiThread = true;
        // A direct connection runs the lambda in whichever thread emits, which is what is being
        // checked. A queued one would run on the receiver's thread and hide a wrong emitter.
        connect(
            logger, &AsyncLogger::batchReady, this,
            [&](const QList<QString>&) { everyBatchOnGuiThread &= QThread::currentThread() == guiThread; },
            Qt::DirectConnection);

        std::vector<std::unique_ptr<QThread>> threads;
        for (int thread = 0; thread < threadCount; ++thread) {
            threads.emplace_back(QThread::create([logger, thread] {
                for (int index = 0; index < postsPerThread; ++index) {
                    logger->post(QStringLiteral("t%1 %2").arg(thread).arg(index));
                }
            }));
            threads.back()->start();
        }
        // Joining the threads blocks the GUI thread, so all 8000 lines may be queued at once. They
        // have to fit within the logger's pending limits, or some would be dropped and the count
        // would fail.
        for (auto& thread : threads) {
            QVERIFY(thread->wait(60000));
        }
        QVERIFY(waitForLines(threadCount * postsPerThread));
        // Leaves time for a line delivered twice to show up in the exact count.
        QTest::qWait(2 * AsyncLogger::FlushIntervalMs);
        QCOMPARE(m_received.size(), threadCount * postsPerThread);
        QVERIFY(everyBatchOnGuiThread);

        // Order is checked within a thread, not between threads, so each thread has its own
        // counter. For t3 17, dropping the t and splitting gives thread 3 and index 17, which has
        // to equal nextIndex[3].
        std::vector<int> nextIndex(threadCount, 0);
        for (const QString& line : std::as_const(m_received)) {
            const QStringList parts = withoutStamp(line).mid(1).split(' ');
            QCOMPARE(parts.size(), 2);
            const int thread = parts.at(0).toInt();
            QCOMPARE(parts.at(1).toInt(), nextIndex[thread]);
            ++nextIndex[thread];
        }
        for (int count : nextIndex) {
            QCOMPARE(count, postsPerThread);
        }
    }

    // However much is written, the folder keeps only the newest few log files, none of them
    // beyond the file limit; logs of earlier runs count too, other files are left alone.
    void filesRotateAndTheFolderStaysWithinItsBounds()
    {
        constexpr qint64 FileBytes = 4096;
        constexpr int KeptFiles = 3;
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const QString oldRun = folder.filePath("debug_log_2020-01-01_00-00-00.txt");
        QVERIFY(ZirovaTest::writeFileBytes(oldRun, QByteArray(100000, 'o') + '\n'));
        QVERIFY(ZirovaTest::writeFileBytes(folder.filePath("notes.txt"), "not a log"));
        AsyncLogger* logger = startLogger();
        // Set before the path, because the old log is expected to be gone as soon as the new file
        // is opened, with no line posted yet.
        logger->setLimits(FileBytes, KeptFiles);
        logger->setLogFilePath(folder.filePath(logFileName(QDateTime::currentDateTime())));
        // The old and the new log make two files, fewer than KeptFiles, so the count alone would
        // not remove the old one; its 100001 bytes are over the limit of 4096.
        QVERIFY(!QFile::exists(oldRun));
        // A line takes at least 111 bytes: 15 for the stamp, 95 or more of text and a newline. So
        // 2000 lines come to at least 222000 bytes, far over the 3 * 4096 = 12288 that may remain.
        constexpr int Lines = 2000;
        for (int line = 0; line < Lines; ++line) {
            logger->post(QStringLiteral("[Flood] line %1 ").arg(line) + QString(80, 'x'));
        }
        // This line alone is three times the file limit, so the limit has to hold even for a line
        // that no file could take whole.
        logger->post(QString(3 * FileBytes, 'L'));
        logger->post("last line");
        QVERIFY(waitForLines(Lines + 2));

        // The names run from year down to second, so name order is age order and reversing it puts
        // the newest file first.
        const QFileInfoList logs = QDir(folder.path())
                                       .entryInfoList({ "debug_log_*.txt" }, QDir::Files,
                                           QDir::SortFlags(QDir::Name | QDir::Reversed));
        QCOMPARE(logs.size(), KeptFiles);
        for (const QFileInfo& log : logs) {
            QVERIFY2(log.size() <= FileBytes, qPrintable(log.fileName()));
        }
        QVERIFY(QFile::exists(folder.filePath("notes.txt")));
        // The last file begun is the one being written, and it ends with the last line.
        QCOMPARE(logger->logFilePath(), logs.first().filePath());
        QVERIFY(fileLines(logs.first().filePath()).constLast().endsWith("last line"));
    }

    void unwritableFileLosesOnlyTheFileCopy()
    {
        AsyncLogger* logger = startLogger();
        logger->setLogFilePath(m_directory.filePath("missing-folder/log.txt"));
        QVERIFY(!logger->hasOpenLogFile());
        logger->post("still shown");
        // The logger's own report of the failed open comes first and the posted line second, hence
        // two.
        QVERIFY(waitForLines(2));
        QVERIFY(withoutStamp(m_received.at(0)).startsWith("[AsyncLogger] Could not open log file"));
        QCOMPARE(withoutStamp(m_received.at(1)), QString("still shown"));
        QVERIFY(!QFileInfo::exists(m_directory.filePath("missing-folder")));
    }

    void floodWhileBusyIsCappedAndReported()
    {
        AsyncLogger* logger = startLogger();
        // No event loop runs between these posts, as when the GUI thread is busy.
        for (int index = 0; index < AsyncLogger::MaximumPendingLines + 25; ++index) {
            logger->post(QStringLiteral("line %1").arg(index));
        }
        QVERIFY(waitForLines(AsyncLogger::MaximumPendingLines + 1));
        QCOMPARE(m_received.size(), AsyncLogger::MaximumPendingLines + 1);
        QCOMPARE(withoutStamp(m_received.first()), QString("line 0"));
        QCOMPARE(withoutStamp(m_received.at(AsyncLogger::MaximumPendingLines - 1)),
            QStringLiteral("line %1").arg(AsyncLogger::MaximumPendingLines - 1));
        QVERIFY(s_stampedLine.match(m_received.last()).hasMatch());
        QCOMPARE(withoutStamp(m_received.last()),
            QString("[AsyncLogger] … and 25 more lines dropped while the log was busy"));

        // The queue takes lines again once written.
        logger->post("after the flood");
        QVERIFY(waitForLines(AsyncLogger::MaximumPendingLines + 2));
        QCOMPARE(withoutStamp(m_received.last()), QString("after the flood"));
    }

    // Long lines (a peer's requests logged verbosely) from another thread, faster than the busy
    // GUI thread writes them: the queue stops at its memory bound, not at its line count, and
    // no line is longer than the bound for one.
    void floodOfLongLinesIsBoundedInMemory()
    {
        // The 100 characters spared leave room for the stamp and the index in front, so that these
        // lines are not cut for their length.
        constexpr int lineChars = AsyncLogger::MaximumLineChars - 100;
        constexpr qint64 lineBytes = lineChars * qint64(sizeof(QChar));
        // Three times what the memory limit can hold. The assertion below makes sure the limit on
        // the number of lines is not reached first, which would leave the memory limit untested.
        constexpr int posted = int(3 * AsyncLogger::MaximumPendingBytes / lineBytes);
        static_assert(posted < AsyncLogger::MaximumPendingLines);
        AsyncLogger* logger = startLogger();
        std::unique_ptr<QThread> producer(QThread::create([logger] {
            const QString text(lineChars, QLatin1Char('r'));
            for (int index = 0; index < posted; ++index) {
                logger->post(QString::number(index) + text);
            }
        }));
        producer->start();
        // The GUI thread is blocked here, as when it is busy: nothing is written meanwhile.
        QVERIFY(producer->wait(60000));

        QVERIFY(waitForLines(1));
        QTest::qWait(2 * AsyncLogger::FlushIntervalMs);
        // The last line is the summary and was not part of the queue, so it is left out of the
        // sums.
        const QList<QString> queued = m_received.first(m_received.size() - 1);
        qint64 queuedBytes = 0;
        qint64 longestBytes = 0;
        for (const QString& line : queued) {
            queuedBytes += line.size() * qint64(sizeof(QChar));
            longestBytes = qMax(longestBytes, line.size() * qint64(sizeof(QChar)));
        }
        // Full up to the bound: the next line would not have fitted.
        QVERIFY2(queuedBytes <= AsyncLogger::MaximumPendingBytes, qPrintable(QString::number(queuedBytes)));
        QVERIFY2(queuedBytes + longestBytes > AsyncLogger::MaximumPendingBytes, qPrintable(QString::number(queuedBytes)));
        const qsizetype kept = queued.size();
        QCOMPARE(withoutStamp(m_received.last()),
            QStringLiteral("[AsyncLogger] … and %1 more lines dropped while the log was busy").arg(posted - kept));

        const int cut = 10 * AsyncLogger::MaximumLineChars;
        // Eleven times the line limit: the first MaximumLineChars characters stay, and the note
        // has to count the other ten times as cut.
        logger->post(QString(AsyncLogger::MaximumLineChars + cut, QLatin1Char('L')));
        QVERIFY(waitForLines(int(m_received.size()) + 1));
        QCOMPARE(withoutStamp(m_received.last()),
            QString(AsyncLogger::MaximumLineChars, QLatin1Char('L')) + QStringLiteral(" … and %1 more characters").arg(cut));
    }

    void destroyWritesWhatIsStillQueued()
    {
        const QString path = m_directory.filePath("shutdown.txt");
        AsyncLogger* logger = startLogger();
        logger->setLogFilePath(path);
        logger->post("last line before exit");
        // No event loop has run since the post, so the write has to happen inside destroy(). The
        // line reaches the file but not m_received, which stays empty.
        AsyncLogger::destroy();
        QVERIFY(AsyncLogger::instance() == nullptr);
        // With no instance left this has no effect: the file still holds one line afterwards.
        AsyncLogger::postIfRunning("after destroy");
        QCOMPARE(fileLines(path).size(), 1);
        QVERIFY(fileLines(path).at(0).endsWith("last line before exit"));
        QVERIFY(m_received.isEmpty());
    }

    void verboseSwitchIsReadOnEveryCall()
    {
        // Removed first and again at the end, since a stored setting outlasts the test that wrote
        // it.
        QSettings().remove("debug/verbose_logging");
        QVERIFY(!isVerboseLoggingEnabled());
        QSettings().setValue("debug/verbose_logging", true);
        QVERIFY(isVerboseLoggingEnabled());
        // A setting read back from an INI file is text, so the string false has to count as off.
        QSettings().setValue("debug/verbose_logging", "false");
        QVERIFY(!isVerboseLoggingEnabled());
        QSettings().remove("debug/verbose_logging");
    }

    void logFileNameUsesTheSessionStart()
    {
        // Single-digit values show the zero padding, which keeps the names in date order when
        // sorted, as the rotation test needs.
        const QDateTime start(QDate(2026, 3, 4), QTime(5, 6, 7));
        QCOMPARE(logFileName(start), QString("debug_log_2026-03-04_05-06-07.txt"));
    }

    // Runs twice: as the test, it starts itself as a child that logs through the handler and
    // ends with a fatal line; as that child (variable set), it does the logging.
    void handlerLinesReachStandardErrorAndFileEvenOnFatal()
    {
        const QString childDirectory = qEnvironmentVariable(s_childDirectoryVariable);
        if (!childDirectory.isEmpty()) {
            AsyncLogger* logger = AsyncLogger::create();
            logger->setLogFilePath(childDirectory + "/" + logFileName(QDateTime::currentDateTime()));
            qInstallMessageHandler(customMessageHandler);
            qDebug() << "[Child] debug line";
            qInfo() << "[Child] info line";
            qWarning() << "[Child] warning line";
            qCritical() << "[Child] critical line";
            // Ends the process, so the child does not reach the parent's part below. No event loop
            // runs between these messages, so the lines have to get into the file without one.
            qFatal("[Child] fatal line");
        }

        QTemporaryDir logDirectory;
        QVERIFY(logDirectory.isValid());
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(s_childDirectoryVariable, logDirectory.path());
        child.setProcessEnvironment(environment);
        // The function name limits the child to this one test. With -nocrashhandler Qt Test's own
        // crash handling stays out, and the abort shows as a crash exit.
        child.start(QCoreApplication::applicationFilePath(),
            { "-nocrashhandler", "handlerLinesReachStandardErrorAndFileEvenOnFatal" });
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::CrashExit);

        const QStringList expected
            = { "[DEBUG] [Child] debug line", "[INFO] [Child] info line", "[WARNING] [Child] warning line",
                  "[CRITICAL] [Child] critical line", "[FATAL] [Child] fatal line" };
        const QString standardError = QString::fromLocal8Bit(child.readAllStandardError());
        // Searched for one by one, since Qt Test may write to the same stream.
        for (const QString& line : expected) {
            QVERIFY2(standardError.contains(line + "\n"), qPrintable(standardError));
        }

        const QStringList files = QDir(logDirectory.path()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        // The child took the name from its own clock, so the parent checks its form and not an
        // exact time.
        QVERIFY2(QRegularExpression(R"(^debug_log_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}-\d{2}\.txt$)")
                     .match(files.at(0))
                     .hasMatch(),
            qPrintable(files.at(0)));
        const QStringList lines = fileLines(logDirectory.filePath(files.at(0)));
        QCOMPARE(lines.size(), expected.size());
        for (int index = 0; index < lines.size(); ++index) {
            QVERIFY2(s_stampedLine.match(lines.at(index)).hasMatch(), qPrintable(lines.at(index)));
            QCOMPARE(withoutStamp(lines.at(index)), expected.at(index));
        }
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestAsyncLogger)
#include "tst_asynclogger.moc"
