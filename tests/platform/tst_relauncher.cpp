// The relauncher starts a program only once the calling process has exited, with the arguments
// as given, and refuses what is not an executable.
#include "platform/relauncher.h"
#include "zirovatest.h"

#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <fcntl.h>
#include <poll.h>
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

        // A child stands in for the application: it asks for the relaunch, says so, and exits
        // only when told to, so it is surely still running while the copy is looked for.
        int asked[2];
        int release[2];
        QVERIFY(::pipe2(asked, O_CLOEXEC) == 0 && ::pipe2(release, O_CLOEXEC) == 0);
        const pid_t application = ::fork();
        QVERIFY(application >= 0);
        if (application == 0) {
            const char done = Relauncher::relaunchAfterExit(QStringLiteral("/bin/cp"), { source, copy }, 10000) ? 'y' : 'n';
            char go = 0;
            const bool told = ::write(asked[1], &done, 1) == 1 && ::read(release[0], &go, 1) >= 0;
            ::_exit(told && done == 'y' ? 0 : 1);
        }
        int status = 0;
        bool reaped = false;
        const auto letItExit = [&] {
            if (!reaped) {
                reaped = ::write(release[1], "x", 1) == 1 && ::waitpid(application, &status, 0) == application;
            }
        };
        const auto closePipes = qScopeGuard([&] {
            letItExit();
            for (const int end : { asked[0], asked[1], release[0], release[1] }) {
                ::close(end);
            }
        });
        pollfd answer { asked[0], POLLIN, 0 };
        QCOMPARE(::poll(&answer, 1, 30000), 1);
        char done = 0;
        QCOMPARE(::read(asked[0], &done, 1), ssize_t(1));
        QCOMPARE(done, 'y');
        // A program started at once, not after the exit, would have made the copy by now.
        ::usleep(400 * 1000);
        QVERIFY2(!QFile::exists(copy), "the program started while the caller was still running");
        letItExit();
        QVERIFY(reaped && WIFEXITED(status));
        QCOMPARE(WEXITSTATUS(status), 0);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(copy), 30000);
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
