/*
 * Starts the built executable as a child process and judges it from outside: exit status, both
 * output streams and the files left on disk. Each run has a name, which becomes a folder under one
 * temporary root, so runs that share a name also share whatever the earlier one left there. The
 * rows of the data functions pair arguments with the text expected back, and those runs are also
 * checked for leaving their folder unchanged. The starter database tests first take the instance
 * lock in the test process, then start the program on the same folder.
 */
#include "app/singleinstanceguard.h"

#include "programrun.h"
#include "zirovatest.h"

#include <QDirIterator>
#include <QTemporaryDir>

// Runs the built ZirovaNet executable the way a user or a script would, each run in a home and
// temporary folder of its own.
class TestEntryPoint : public QObject
{
    Q_OBJECT

private:
    // Parent of every run's folder, removed together with the test object. A name has to be unique
    // among the tests unless sharing the earlier run's files is intended.
    QTemporaryDir m_root;

    // The lock checks rely on this being the temporary folder of the run with the same name:
    // "ready" gives <root>/ready/tmp. If the two differed, the check for a leftover lock file
    // would look in the wrong place and pass regardless.
    QString tempFolder(const QString& name) const { return m_root.filePath(name + QStringLiteral("/tmp")); }

    ProgramRun runApplication(const QString& name, const QStringList& arguments, bool exitWhenReady = false)
    {
        QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(m_root.filePath(name));
        // Cleared first so that exitWhenReady alone decides, whatever the environment already
        // held.
        environment.remove(QStringLiteral("ZIROVA_EXIT_WHEN_READY"));
        if (exitWhenReady) {
            environment.insert(QStringLiteral("ZIROVA_EXIT_WHEN_READY"), QStringLiteral("1"));
        }
        return ProgramRun::run(QStringLiteral(ZIROVA_APP_BINARY), arguments, environment);
    }

private Q_SLOTS:
    void startsUpAndQuitsWhenReady()
    {
        const ProgramRun run = runApplication(QStringLiteral("ready"), {}, true);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);

        // Skipping empty parts drops the empty piece after the final newline, and first() is then
        // the first line with text.
        const QStringList output = run.standardOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!output.isEmpty());
        // Three numeric parts and the RELEASE label are required: "ZirovaNet 1.4.0 (RELEASE)"
        // passes, while "ZirovaNet 1.4 (RELEASE)" or another label fails.
        QVERIFY2(QRegularExpression(QStringLiteral("^ZirovaNet \\d+\\.\\d+\\.\\d+ \\(RELEASE\\)$"))
                     .match(output.first())
                     .hasMatch(),
            qPrintable(output.first()));

        // Every diagnostic line goes through the process's handler, level first.
        const QRegularExpression levelPrefix(QStringLiteral("^\\[(DEBUG|INFO|WARNING|CRITICAL|FATAL)\\] "));
        const QStringList lines = run.standardError.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            QVERIFY2(levelPrefix.match(line).hasMatch(), qPrintable(line));
        }
        // The list compares whole lines, so nothing may follow this text. The lock message
        // continues after its colon and is therefore searched for as a substring of the full
        // output.
        QVERIFY(lines.contains(QStringLiteral("[INFO] [Startup] Ready for authentication")));
        QVERIFY(run.standardError.contains(QStringLiteral("[INFO] [SingleInstance] Lock acquired:")));

        // Released at the end, so the next start finds no other instance.
        QVERIFY(!QFile::exists(tempFolder(QStringLiteral("ready")) + QStringLiteral("/ZirovaNet.lock")));
        // The same name means the same home, so this second start also has to cope with the files
        // the first one left.
        QCOMPARE(runApplication(QStringLiteral("ready"), {}, true).exitCode, 0);
    }

    void writesTheStartUpToALogFile()
    {
        const ProgramRun run = runApplication(QStringLiteral("logfile"), {}, true);
        QCOMPARE(run.exitCode, 0);

        const QString dataHome = m_root.filePath(QStringLiteral("logfile/data"));
        // The search accepts a log file at any depth; the expression on the path below then pins
        // it to a logs folder and a full date and time.
        QDirIterator found(
            dataHome, { QStringLiteral("debug_log_*.txt") }, QDir::Files, QDirIterator::Subdirectories);
        QVERIFY2(found.hasNext(), "no log file under the data location");
        const QString path = found.next();
        // The home was new, so one start must have made exactly one log file.
        QVERIFY(!found.hasNext());
        QVERIFY2(QRegularExpression(
                     QStringLiteral("/logs/debug_log_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}-\\d{2}\\.txt$"))
                     .match(path)
                     .hasMatch(),
            qPrintable(path));

        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList lines
            = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!lines.isEmpty());
        // The time stamp has a fixed width: "[12:34:56.789] " is 15 characters, which is why the
        // comparison with standard error starts at index 15 of the line.
        const QRegularExpression shape(QStringLiteral(
            "^\\[\\d{2}:\\d{2}:\\d{2}\\.\\d{3}\\] \\[(DEBUG|INFO|WARNING|CRITICAL|FATAL)\\] (.*)$"));
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = shape.match(line);
            QVERIFY2(match.hasMatch(), qPrintable(line));
            // The file holds the same diagnostic lines as standard error, behind a time stamp.
            QVERIFY2(run.standardError.contains(line.mid(15)), qPrintable(line));
        }
        // The log must run on to the message that announces the exit; a file that ended earlier
        // would fail here.
        QVERIFY(lines.last().endsWith(QStringLiteral("exiting as ZIROVA_EXIT_WHEN_READY asks")));
    }

    // Help and the version are answered before anything of the node starts: no lock, no log,
    // no data, and no display either (the window system named here has none to connect to).
    void answersHelpAndVersionBeforeStarting_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("expected");
        // A dot does not match a newline by default, so (.|\n)* is what lets the match run from
        // the first line down to the option. The \S* admits a path in front of the program name.
        const QString usage
            = QStringLiteral("^Usage: \\S*ZirovaNet \\[options\\]\\n(.|\\n)*--generate-starter-db <path>");
        // Anchored at both ends, so no other text may come before or after the version line.
        const QString version = QStringLiteral("^ZirovaNet \\d+\\.\\d+\\.\\d+ \\(RELEASE\\)\\n$");
        QTest::newRow("--help") << QStringList { "--help" } << usage;
        QTest::newRow("-h") << QStringList { "-h" } << usage;
        QTest::newRow("-?") << QStringList { "-?" } << usage;
        QTest::newRow("--version") << QStringList { "--version" } << version;
        QTest::newRow("-v") << QStringList { "-v" } << version;
        // Help has to win over an unknown option beside it, which on its own is refused with exit
        // code 1.
        QTest::newRow("help among other words")
            << QStringList { "-platform", "xcb", "--bogus", "--help" } << usage;
        QTest::newRow("help after the starter task")
            << QStringList { "--generate-starter-db", "out.db", "--help" } << usage;
    }

    void answersHelpAndVersionBeforeStarting()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, expected);
        // The row's tag is part of the folder name, so each row starts in a folder no other row
        // has touched: "-h" runs in answer--h.
        const QString root = m_root.filePath(QStringLiteral("answer-%1").arg(QTest::currentDataTag()));
        QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(root);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        // Taken after the environment is set up, so anything that step creates under root counts
        // as already there.
        const QMap<QString, QByteArray> before = ZirovaTest::treeSnapshot(root);

        const ProgramRun run = ProgramRun::run(QStringLiteral(ZIROVA_APP_BINARY), arguments, environment);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(QRegularExpression(expected).match(run.standardOutput).hasMatch(),
            qPrintable(run.standardOutput));
        QCOMPARE(run.standardError, QString());
        QCOMPARE(ZirovaTest::treeSnapshot(root), before);
        // The row's path is relative, so the snapshot of root would not show this file; it is
        // looked for in the test's working directory.
        QVERIFY(!QFileInfo::exists(QStringLiteral("out.db")));
    }

    // Anything the program does not know is refused with the usage, before anything starts.
    void refusesWhatItDoesNotKnow_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");
        // Qt Test stores a plain literal streamed into a row as a QString, which matches the type
        // of the error column.
        QTest::newRow("unknown option") << QStringList { "--bogus" } << "ZirovaNet: Unknown option 'bogus'.";
        QTest::newRow("unknown short option") << QStringList { "-x" } << "ZirovaNet: Unknown option 'x'.";
        QTest::newRow("stray word") << QStringList { "somefile" }
                                    << "ZirovaNet: Unexpected argument 'somefile'.";
        // The starter option has its path here, so only --bogus can be the cause, and the refusal
        // must come before out.db is written.
        QTest::newRow("unknown option after the starter task") << QStringList { "--generate-starter-db",
            "out.db", "--bogus" } << "ZirovaNet: Unknown option 'bogus'.";
    }

    void refusesWhatItDoesNotKnow()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        const QString root = m_root.filePath(QStringLiteral("refused-%1").arg(QTest::currentDataTag()));
        const QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(root);
        const QMap<QString, QByteArray> before = ZirovaTest::treeSnapshot(root);

        const ProgramRun run = ProgramRun::run(QStringLiteral(ZIROVA_APP_BINARY), arguments, environment);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 1);
        // The message comes first, then one blank line, then the usage. All of it belongs on
        // standard error, and standard output must stay empty.
        QVERIFY2(run.standardError.startsWith(error + QStringLiteral("\n\nUsage: ")),
            qPrintable(run.standardError));
        QVERIFY(run.standardError.contains(QStringLiteral("--generate-starter-db <path>")));
        QCOMPARE(run.standardOutput, QString());
        QCOMPARE(ZirovaTest::treeSnapshot(root), before);
        QVERIFY(!QFileInfo::exists(QStringLiteral("out.db")));
    }

    // Qt's own options still reach Qt: the window system given on the command line is used.
    void takesQtsOwnOptions()
    {
        const QString root = m_root.filePath(QStringLiteral("qt-options"));
        QProcessEnvironment environment = ZirovaTest::isolatedEnvironment(root);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        environment.remove(QStringLiteral("DISPLAY"));
        environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
        environment.insert(QStringLiteral("ZIROVA_EXIT_WHEN_READY"), QStringLiteral("1"));
        // With xcb from the environment and no display the start could not succeed, so reaching
        // the ready line shows that the command line took precedence.
        const ProgramRun run = ProgramRun::run(QStringLiteral(ZIROVA_APP_BINARY),
            { QStringLiteral("-platform"), QStringLiteral("offscreen") }, environment);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);
        QVERIFY2(run.standardError.contains(QStringLiteral("[INFO] [Startup] Ready for authentication")),
            qPrintable(run.standardError));
    }

    void starterDatabaseNeedsAPath_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("nothing after the option") << QStringList({ QStringLiteral("--generate-starter-db") });
        // The second option must not be taken as the file name: the error expected is the missing
        // path.
        QTest::newRow("another option after it")
            << QStringList({ QStringLiteral("--generate-starter-db"), QStringLiteral("--verbose") });
    }

    void starterDatabaseNeedsAPath()
    {
        QFETCH(QStringList, arguments);
        // The argument count tells the rows apart, giving no-path-1 and no-path-2. A further row
        // with one or two arguments would share a folder with an existing one.
        const QString name = QStringLiteral("no-path-%1").arg(arguments.size());

        // Another instance holds the lock: the task must still run, without asking anyone.
        const QString folder = tempFolder(name);
        // The lock file goes into this folder before the program has ever run there, so the folder
        // has to be made first.
        QVERIFY(QDir().mkpath(folder));
        SingleInstanceGuard otherInstance(folder + QStringLiteral("/ZirovaNet.lock"));
        QCOMPARE(otherInstance.acquire(nullptr), SingleInstanceGuard::Outcome::Acquired);

        const ProgramRun run = runApplication(name, arguments);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(
                     QStringLiteral("[CRITICAL] [Main] --generate-starter-db requires a path")),
            qPrintable(run.standardError));
        // No start-up line may appear, which shows that the task ended before the normal start
        // began.
        QVERIFY(!run.standardError.contains(QStringLiteral("[Startup]")));
    }

    void starterDatabaseIsWrittenBeforeTheLock()
    {
        const QString name = QStringLiteral("starter");
        const QString folder = tempFolder(name);
        QVERIFY(QDir().mkpath(folder));
        // Stays in scope until the test returns, so the lock is held for the program's whole run.
        SingleInstanceGuard otherInstance(folder + QStringLiteral("/ZirovaNet.lock"));
        QCOMPARE(otherInstance.acquire(nullptr), SingleInstanceGuard::Outcome::Acquired);

        const QString path = m_root.filePath(QStringLiteral("starter_blockchain.db"));
        const ProgramRun run = runApplication(name, { QStringLiteral("--generate-starter-db"), path });
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY(!run.standardError.contains(QStringLiteral("[Startup]")));
        QCOMPARE(run.exitCode, 0);
        // The size of a missing file is 0, so this one check covers both a missing and an empty
        // database.
        QVERIFY(QFileInfo(path).size() > 0);
    }
};

// The Q_OBJECT class is defined in a .cpp file, so its generated moc code has to be included at
// the end.
ZIROVA_TEST_GUILESS_MAIN(TestEntryPoint)
#include "tst_entrypoint.moc"
