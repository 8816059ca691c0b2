// The relauncher starts a program only once the calling process has exited, with the arguments
// as given, and refuses what is not an executable.
#include "platform/relauncher.h"
#include "zirovatest.h"

#include <QFile>
#include <QTemporaryDir>

#include <sys/wait.h>
#include <unistd.h>

class TestRelauncher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsOnlyAfterTheCallerExited()
    {
        QTemporaryDir directory;
        const QString source = directory.filePath(QStringLiteral("source file.txt"));
        const QString copy = directory.filePath(QStringLiteral("copy with spaces.txt"));
        QVERIFY(ZirovaTest::writeFileBytes(source, "relaunched"));

        // A child stands in for the application: it asks for the relaunch, lingers, then exits.
        const pid_t application = ::fork();
        QVERIFY(application >= 0);
        if (application == 0) {
            const bool asked = Relauncher::relaunchAfterExit(QStringLiteral("/bin/cp"), { source, copy }, 10000);
            ::usleep(700 * 1000);
            ::_exit(asked ? 0 : 1);
        }
        ::usleep(400 * 1000);
        QVERIFY2(!QFile::exists(copy), "the program started while the caller was still running");
        int status = 0;
        ::waitpid(application, &status, 0);
        QCOMPARE(WEXITSTATUS(status), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(copy), 5000);
        QCOMPARE(ZirovaTest::readFileBytes(copy), QByteArray("relaunched"));
    }

    void refusesWhatIsNotAProgram()
    {
        QTemporaryDir directory;
        const QString plain = directory.filePath(QStringLiteral("not-a-program"));
        QVERIFY(ZirovaTest::writeFileBytes(plain, "#!/bin/sh\n"));
        QString error;
        QVERIFY(!Relauncher::relaunchAfterExit(plain, {}, 1000, &error));
        QVERIFY(error.contains(QLatin1String("not an executable")));
        QVERIFY(!Relauncher::relaunchAfterExit(directory.filePath(QStringLiteral("missing")), {}, 1000, &error));
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestRelauncher)
#include "tst_relauncher.moc"
