#include "xvfbserver.h"
#include "zirovatest.h"

#include <QColor>
#include <QDeadlineTimer>
#include <QFileInfo>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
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
    // How long the application may take to start on a loaded machine; every wait ends as soon
    // as what it waits for is there.
    static constexpr int StartMs = 120000;

    QTemporaryDir m_root;
    XvfbServer m_xvfb;
    QString m_namespace;
    bool m_registered = false; // the home holds the remembered account "newcomer"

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

    // Runs xdotool against the test's X server; its output in *output. quiet: a failure is
    // an answer (a search that finds nothing), not worth a warning.
    bool xdotool(const QStringList& arguments, QString* output = nullptr, bool quiet = false) const
    {
        QProcess process;
        QProcessEnvironment display = QProcessEnvironment::systemEnvironment();
        display.insert(QStringLiteral("DISPLAY"), m_xvfb.displayName());
        process.setProcessEnvironment(display);
        process.start(QStringLiteral("xdotool"), arguments);
        const bool done = process.waitForFinished(30000) && process.exitCode() == 0;
        if (output) {
            *output = QString::fromLocal8Bit(process.readAllStandardOutput());
        }
        if (!done && !quiet) {
            qWarning() << "xdotool" << arguments << process.readAllStandardError();
        }
        return done;
    }

    // The middle of the area of the screen painted in the colour (a tile's top colour), found
    // in a picture of the whole screen; a null point when nothing is.
    QPoint findTile(const QColor& colour) const
    {
        const QString shot = m_root.filePath(QStringLiteral("screen.png"));
        QFile::remove(shot);
        if (!run(QStringLiteral("ffmpeg"), { "-loglevel", "error", "-y", "-f", "x11grab", "-i", m_xvfb.displayName(),
                                               "-frames:v", "1", shot })) {
            return {};
        }
        const QImage image(shot);
        QRect area;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (qAbs(pixel.red() - colour.red()) <= 6 && qAbs(pixel.green() - colour.green()) <= 6
                    && qAbs(pixel.blue() - colour.blue()) <= 6) {
                    area |= QRect(x, y, 1, 1);
                }
            }
        }
        return area.isEmpty() ? QPoint() : area.center();
    }

    QString findPageFile(const QString& name) const
    {
        return ZirovaTest::findPageFile(m_root.filePath(QStringLiteral("node")), name);
    }

    // Age verification asks at sign-in until it is answered or declined; the person declines it (Escape).
    // The dialog opens after the main window, on a busy machine seconds later: the test waits
    // for the application to say it made it and for it to be on the screen, then for it to be
    // gone, since a click meant for the main window would not reach it while the dialog is up.
    bool skipAgeVerification(QProcess& application, QByteArray* seen) const
    {
        if (!waitForText(application, QStringLiteral("[AgeVerificationDialog] Created for user"), StartMs, seen)) {
            qWarning() << "The age verification dialog was not made:" << seen->right(3000);
            return false;
        }
        QString found;
        if (!xdotool({ "search", "--sync", "--onlyvisible", "--name", "^Age Verification" }, &found)
            || !xdotool({ "key", "Escape" })) {
            return false;
        }
        const QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired()) {
            found.clear();
            xdotool({ "search", "--onlyvisible", "--name", "^Age Verification" }, &found, true);
            if (found.trimmed().isEmpty()) {
                return true;
            }
            QTest::qWait(200);
        }
        qWarning() << "The age verification dialog stayed on the screen";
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
                waitForText(application, QStringLiteral("Showing user registration dialog"), StartMs, &seen),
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
            QVERIFY(session.waitForFinished(StartMs + 150000));
            const QByteArray output = session.readAll();
            // The fault this journey exists to catch: a fresh machine where nobody can ever
            // make an account.
            QVERIFY2(!output.contains("REGISTRATION_UNAVAILABLE"),
                "The application chose registration for a fresh home but had no registration dialog "
                "to show");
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
        QVERIFY2(waitForText(again, QStringLiteral("Main window shown for user: newcomer"), StartMs, &seen),
            seen.right(3000).constData());
        QVERIFY(!seen.contains("Showing user login dialog"));
        QVERIFY(!seen.contains("Showing user registration dialog"));
        stop(again);
        m_registered = true;
    }

    // The page a person types in the real application survives the application's death: once
    // auto-save has written it, SIGKILL, and the next start has the page as typed.
    void typedPageSurvivesAKill()
    {
        if (QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty()
            || QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty()) {
            QSKIP("Needs xdotool and ffmpeg (packages xdotool, ffmpeg)");
        }
        if (!m_registered) {
            QSKIP("Needs the account that registersAndComesBack makes");
        }
        const QString typed = QStringLiteral("typed before the crash");
        QProcess application;
        startInNamespace(application, QStringLiteral(ZIROVA_APP_BINARY));
        QByteArray seen;
        QVERIFY2(waitForText(application, QStringLiteral("Main window shown for user: newcomer"), StartMs, &seen),
            seen.right(3000).constData());
        QVERIFY(skipAgeVerification(application, &seen));

        // The person clicks the Pages Manager tile, makes a page and types into it.
        const QPoint tile = findTile(QColor(0x1d, 0x83, 0x48));
        QVERIFY2(!tile.isNull(), "the Pages Manager tile is not on the screen");
        QVERIFY(xdotool({ "mousemove", QString::number(tile.x()), QString::number(tile.y()), "click", "1" }));
        QString pagesWindow;
        QVERIFY(xdotool({ "search", "--sync", "--onlyvisible", "--name", "^Pages Manager" }, &pagesWindow));
        pagesWindow = pagesWindow.section(QLatin1Char('\n'), 0, 0).trimmed();
        QVERIFY(xdotool({ "key", "--clearmodifiers", "ctrl+n" }));
        QString nameDialog;
        QVERIFY(xdotool({ "search", "--sync", "--onlyvisible", "--name", "^New Page" }, &nameDialog));
        QVERIFY(xdotool({ "type", "--delay", "20", "Crash page" }));
        QVERIFY(xdotool({ "key", "Return" }));
        QString pageFile;
        QTRY_VERIFY_WITH_TIMEOUT(!(pageFile = findPageFile(QStringLiteral("Crash page"))).isEmpty(), 10000);

        // Into the editor, which fills the right of the window, at the end of the text.
        QString geometry;
        QVERIFY(xdotool({ "getwindowgeometry", "--shell", pagesWindow }, &geometry));
        const auto value = [&geometry](const char* key) {
            const QRegularExpression line(QStringLiteral("^%1=(\\d+)$").arg(QLatin1String(key)),
                QRegularExpression::MultilineOption);
            return line.match(geometry).captured(1).toInt();
        };
        const int x = value("X") + value("WIDTH") * 7 / 10;
        const int y = value("Y") + value("HEIGHT") * 6 / 10;
        QVERIFY(xdotool({ "mousemove", QString::number(x), QString::number(y), "click", "1" }));
        QVERIFY(xdotool({ "key", "--clearmodifiers", "ctrl+End" }));
        QVERIFY(xdotool({ "type", "--delay", "20", QLatin1Char(' ') + typed }));

        // Auto-save writes after a pause; then the process dies with no chance to save.
        QTRY_VERIFY_WITH_TIMEOUT(ZirovaTest::readFileBytes(pageFile).contains(typed.toUtf8()), 15000);
        application.kill();
        QVERIFY(application.waitForFinished(10000));
        QCOMPARE(application.exitStatus(), QProcess::CrashExit);
        QVERIFY(ZirovaTest::readFileBytes(pageFile).contains(typed.toUtf8()));

        // The next start is whole: the user is signed in and the page reads as typed.
        QProcess again;
        startInNamespace(again, QStringLiteral(ZIROVA_APP_BINARY));
        seen.clear();
        QVERIFY2(waitForText(again, QStringLiteral("Main window shown for user: newcomer"), StartMs, &seen),
            seen.right(3000).constData());
        const QJsonObject page = QJsonDocument::fromJson(ZirovaTest::readFileBytes(pageFile)).object();
        QCOMPARE(page.value(QStringLiteral("name")).toString(), QStringLiteral("Crash page"));
        QVERIFY(page.value(QStringLiteral("content")).toString().contains(typed));
        stop(again);
    }
};

ZIROVA_TEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_endtoend.moc"
