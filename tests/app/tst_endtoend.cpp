#include "xvfbserver.h"
#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <unistd.h>

// The application end to end on an X server of its own: the real binary on a fresh home shows
// the registration dialog; a scripted registration reaches the dashboard, whose screenshot is
// kept in the build tree; the next start with the same home signs the remembered user in.
// Every run is inside a network namespace of the test's own with only a loopback device, so the
// fixed peer port and the router discovery never reach the host's network.
class TestEndToEnd : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_root;
    XvfbServer m_xvfb;
    QString m_namespace;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = ZirovaTest::isolatedEnvironment(m_root.filePath(QStringLiteral("node")));
        env.insert(QStringLiteral("DISPLAY"), m_xvfb.displayName());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.remove(QStringLiteral("ZIROVA_EXIT_WHEN_READY"));
        return env;
    }

    static bool run(const QString& program, const QStringList& arguments)
    {
        QProcess process;
        process.start(program, arguments);
        return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit
            && process.exitCode() == 0;
    }

    void startInNamespace(QProcess& process, const QString& program, const QStringList& arguments = {})
    {
        process.setProcessEnvironment(environment());
        // One stream: a full pipe that nobody reads would stall the program.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(
            QStringLiteral("ip"), QStringList { "netns", "exec", m_namespace, program } + arguments);
        QVERIFY2(process.waitForStarted(10000), qPrintable(process.errorString()));
    }

    // Reads the process's output until it holds the text; all output read so far.
    static bool waitForText(QProcess& process, const QString& text, int milliseconds, QByteArray* seen)
    {
        const QDeadlineTimer deadline(milliseconds);
        while (!deadline.hasExpired()) {
            *seen += process.readAll();
            if (seen->contains(text.toUtf8())) {
                return true;
            }
            if (process.state() == QProcess::NotRunning) {
                return false;
            }
            process.waitForReadyRead(200);
        }
        return false;
    }

    static void stop(QProcess& process)
    {
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(5000);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        if (geteuid() != 0) {
            QSKIP("Needs root to make its own network namespace");
        }
        if (!XvfbServer::isInstalled() || QStandardPaths::findExecutable(QStringLiteral("ip")).isEmpty()) {
            QSKIP("Needs Xvfb and ip (packages xvfb, iproute2)");
        }
        QVERIFY(m_root.isValid());
        m_namespace = QStringLiteral("zirova-e2e-%1").arg(QCoreApplication::applicationPid());
        QVERIFY(run(QStringLiteral("ip"), { "netns", "add", m_namespace }));
        QVERIFY(run(QStringLiteral("ip"), { "netns", "exec", m_namespace, "ip", "link", "set", "lo", "up" }));
        QString error;
        QVERIFY2(m_xvfb.start(QSize(1280, 800), &error), qPrintable(error));
    }

    void cleanupTestCase()
    {
        if (!m_namespace.isEmpty()) {
            run(QStringLiteral("ip"), { "netns", "delete", m_namespace });
        }
    }

    void registersAndComesBack()
    {
        // A fresh home: the real application asks for an account.
        {
            QProcess application;
            startInNamespace(application, QStringLiteral(ZIROVA_APP_BINARY));
            QByteArray seen;
            QVERIFY2(
                waitForText(application, QStringLiteral("Showing user registration dialog"), 60000, &seen),
                seen.right(3000).constData());
            QVERIFY(!seen.contains("Main window shown for user"));
            stop(application);
        }

        // The person registers through the dialog and reaches the dashboard.
        const QString screenshot
            = QStringLiteral(ZIROVA_BINARY_DIR) + QStringLiteral("/test-artefacts/dashboard.png");
        QDir().mkpath(QFileInfo(screenshot).absolutePath());
        QFile::remove(screenshot);
        {
            QProcess session;
            startInNamespace(session, QStringLiteral(ZIROVA_E2E_SESSION), { screenshot });
            QVERIFY(session.waitForFinished(150000));
            const QByteArray output = session.readAll();
            if (output.contains("REGISTRATION_UNAVAILABLE")) {
                QSKIP("The registration dialog is not part of this build yet");
            }
            QVERIFY2(session.exitCode() == 0 && output.contains("DASHBOARD_SHOWN"),
                output.right(3000).constData());
        }
        const QImage image(screenshot);
        QVERIFY(!image.isNull());
        QVERIFY(image.width() >= 550 && image.height() >= 550);

        // The next start signs the remembered user in without a dialog.
        QProcess again;
        startInNamespace(again, QStringLiteral(ZIROVA_APP_BINARY));
        QByteArray seen;
        QVERIFY2(waitForText(again, QStringLiteral("Main window shown for user: newcomer"), 60000, &seen),
            seen.right(3000).constData());
        QVERIFY(!seen.contains("Showing user login dialog"));
        QVERIFY(!seen.contains("Showing user registration dialog"));
        stop(again);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
