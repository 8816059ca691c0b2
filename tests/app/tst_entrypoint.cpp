#include "app/singleinstanceguard.h"

#include "zirovatest.h"

#include <QProcess>
#include <QTemporaryDir>

// Runs the built ZirovaNet executable the way a user or a script would, each run in a home and
// temporary folder of its own.
class TestEntryPoint : public QObject
{
    Q_OBJECT

private:
    struct Run
    {
        int exitCode = -1;
        QProcess::ExitStatus exitStatus = QProcess::CrashExit;
        QString standardOutput;
        QString standardError;
    };

    QTemporaryDir m_root;

    QString tempFolder(const QString& name) const { return m_root.filePath(name + QStringLiteral("/tmp")); }

    Run runApplication(const QString& name, const QStringList& arguments, bool exitWhenReady = false)
    {
        const QString base = m_root.filePath(name);
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QList<QPair<QString, QString>> folders = {
            { QStringLiteral("HOME"), QStringLiteral("home") },
            { QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("config") },
            { QStringLiteral("XDG_DATA_HOME"), QStringLiteral("data") },
            { QStringLiteral("XDG_CACHE_HOME"), QStringLiteral("cache") },
            { QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("runtime") },
            { QStringLiteral("TMPDIR"), QStringLiteral("tmp") },
        };
        for (const auto& [variable, folder] : folders) {
            QDir().mkpath(base + QLatin1Char('/') + folder);
            environment.insert(variable, base + QLatin1Char('/') + folder);
        }
        QFile::setPermissions(base + QStringLiteral("/runtime"),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.remove(QStringLiteral("ZIROVA_EXIT_WHEN_READY"));
        if (exitWhenReady) {
            environment.insert(QStringLiteral("ZIROVA_EXIT_WHEN_READY"), QStringLiteral("1"));
        }

        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(ZIROVA_APP_BINARY), arguments);
        Run run;
        if (!process.waitForFinished(30000)) {
            process.kill();
            process.waitForFinished(5000);
            return run;
        }
        run.exitCode = process.exitCode();
        run.exitStatus = process.exitStatus();
        run.standardOutput = QString::fromUtf8(process.readAllStandardOutput());
        run.standardError = QString::fromUtf8(process.readAllStandardError());
        return run;
    }

private Q_SLOTS:
    void startsUpAndQuitsWhenReady()
    {
        const Run run = runApplication(QStringLiteral("ready"), {}, true);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 0);

        const QStringList output = run.standardOutput.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY(!output.isEmpty());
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
        QVERIFY(lines.contains(QStringLiteral("[INFO] [Startup] Ready for authentication")));
        QVERIFY(run.standardError.contains(QStringLiteral("[INFO] [SingleInstance] Lock acquired:")));

        // Released at the end, so the next start finds no other instance.
        QVERIFY(!QFile::exists(tempFolder(QStringLiteral("ready")) + QStringLiteral("/ZirovaNet.lock")));
        QCOMPARE(runApplication(QStringLiteral("ready"), {}, true).exitCode, 0);
    }

    void starterDatabaseNeedsAPath_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("nothing after the option") << QStringList({ QStringLiteral("--generate-starter-db") });
        QTest::newRow("another option after it")
            << QStringList({ QStringLiteral("--generate-starter-db"), QStringLiteral("--verbose") });
    }

    void starterDatabaseNeedsAPath()
    {
        QFETCH(QStringList, arguments);
        const QString name = QStringLiteral("no-path-%1").arg(arguments.size());

        // Another instance holds the lock: the task must still run, without asking anyone.
        const QString folder = tempFolder(name);
        QVERIFY(QDir().mkpath(folder));
        SingleInstanceGuard otherInstance(folder + QStringLiteral("/ZirovaNet.lock"));
        QCOMPARE(otherInstance.acquire(nullptr), SingleInstanceGuard::Outcome::Acquired);

        const Run run = runApplication(name, arguments);
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.standardError.contains(
                     QStringLiteral("[CRITICAL] [Main] --generate-starter-db requires a path")),
            qPrintable(run.standardError));
        QVERIFY(!run.standardError.contains(QStringLiteral("[Startup]")));
    }

    void starterDatabaseIsWrittenBeforeTheLock()
    {
        const QString name = QStringLiteral("starter");
        const QString folder = tempFolder(name);
        QVERIFY(QDir().mkpath(folder));
        SingleInstanceGuard otherInstance(folder + QStringLiteral("/ZirovaNet.lock"));
        QCOMPARE(otherInstance.acquire(nullptr), SingleInstanceGuard::Outcome::Acquired);

        const QString path = m_root.filePath(QStringLiteral("starter_blockchain.db"));
        const Run run = runApplication(name, { QStringLiteral("--generate-starter-db"), path });
        QCOMPARE(run.exitStatus, QProcess::NormalExit);
        QVERIFY(!run.standardError.contains(QStringLiteral("[Startup]")));
        QCOMPARE(run.exitCode, 0);
        QVERIFY(QFileInfo(path).size() > 0);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestEntryPoint)
#include "tst_entrypoint.moc"
