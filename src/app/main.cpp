#include "app/applicationsetup.h"
#include "app/commandline.h"
#include "app/instanceconflictdialog.h"
#include "app/singleinstanceguard.h"
#include "app/splashscreen.h"
#include "app/startupcontroller.h"
#include "core/asynclogger.h"
#include "core/messagehandler.h"
#include "platform/terminationsignals.h"
#include "streaming/mediabackend.h"
#include "ui/main/mainwindowpointer.h"
#include "ui/main/tilemainwindow.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDebug>
#include <QMessageBox>

#include <exception>
#include <memory>

namespace {

void stopLogging()
{
    qInstallMessageHandler(nullptr);
    AsyncLogger::destroy();
}

// The splash gives way; the main window decides whether the user registers, logs in or goes
// straight to the dashboard, and shows itself only after that.
void onReadyForAuthentication(SplashScreen& splash, TileMainWindow* mainWindow)
{
    if (ApplicationSetup::exitWhenReady()) {
        qInfo().noquote() << "[Main] Ready for authentication; exiting as"
                          << ApplicationSetup::ExitWhenReadyVariable << "asks";
        QCoreApplication::exit(0);
        return;
    }
    splash.close();
    if (mainWindow) {
        mainWindow->authenticationFlow()->onShellReady();
    }
}

// --help and --version are answered before anything of the node starts, and without a
// display: an application object with a window system behind it would need one. Returns the
// exit code, or -1 when the command line asks for something else.
int answerInformationRequest(int& argc, char** argv)
{
    QStringList arguments;
    for (int index = 0; index < argc; ++index) {
        arguments << QString::fromLocal8Bit(argv[index]);
    }
    const CommandLine::Request request = CommandLine::parse(arguments).request();
    if (request != CommandLine::Request::ShowHelp && request != CommandLine::Request::ShowVersion) {
        return -1;
    }
    QCoreApplication application(argc, argv);
    ApplicationSetup::applyNames();
    if (request == CommandLine::Request::ShowHelp) {
        ApplicationSetup::printHelp();
    } else {
        ApplicationSetup::printVersion();
    }
    return 0;
}

// SIGTERM, SIGINT and SIGHUP end the node the way quitting from the tray does: every window
// closes (the main window saving its geometry and session layout), the event loop ends, and the
// services shut down in order (the port mapping removed, the manual peers saved, the overlay
// daemon stopped). A second signal while that runs is only noted.
void shutDownOnSignal(int signalNumber, TileMainWindow* mainWindow, bool* shuttingDown)
{
    const QString name = TerminationSignals::signalName(signalNumber);
    if (*shuttingDown) {
        qInfo().noquote() << "[Main]" << name << "received; the shut-down is already under way";
        return;
    }
    *shuttingDown = true;
    qInfo().noquote() << "[Main]" << name << "received; shutting down";
    if (mainWindow) {
        mainWindow->shutDown();
    } else {
        QCoreApplication::quit();
    }
}

int runEventLoop(QApplication& application)
{
    QString failure;
    try {
        return application.exec();
    } catch (const std::exception& exception) {
        failure = QString::fromLocal8Bit(exception.what());
    } catch (...) {
        failure = QStringLiteral("Unknown error");
    }
    qCritical().noquote() << "[Main] Fatal error:" << failure;
    QMessageBox::critical(nullptr, QStringLiteral("Fatal Error"), failure);
    return -1;
}

} // namespace

int main(int argc, char* argv[])
{
    if (const int exitCode = answerInformationRequest(argc, argv); exitCode >= 0) {
        return exitCode;
    }
    // Before the application object: Qt Multimedia reads its back end once, at first use.
    MediaBackend::preferBundled();
    QApplication application(argc, argv);
    ApplicationSetup::applyNames();
    // Qt's own options are gone from the arguments by now.
    const CommandLine commandLine = CommandLine::parse(QCoreApplication::arguments());
    if (commandLine.request() == CommandLine::Request::Invalid) {
        ApplicationSetup::printUsageError(commandLine.errorText());
        return 1;
    }
    ApplicationSetup::printBanner();
    ApplicationSetup::addLibraryPaths();

    AsyncLogger::create();
    qInstallMessageHandler(customMessageHandler);

    if (commandLine.request() == CommandLine::Request::GenerateStarterDatabase) {
        const int exitCode = ApplicationSetup::runStarterDatabaseTask(commandLine.starterDatabasePath());
        stopLogging();
        return exitCode;
    }

    SingleInstanceGuard instanceGuard;
    const SingleInstanceGuard::Outcome lock = instanceGuard.acquire(&InstanceConflictDialog::ask);
    if (lock != SingleInstanceGuard::Outcome::Acquired) {
        if (lock == SingleInstanceGuard::Outcome::Failed) {
            QMessageBox::critical(nullptr, QStringLiteral("ZirovaNet"), instanceGuard.errorText());
        }
        stopLogging();
        return lock == SingleInstanceGuard::Outcome::UserExited ? 0 : 1;
    }

    std::unique_ptr<TileMainWindow> mainWindow;
    bool shuttingDown = false;
    TerminationSignals terminationSignals;
    if (!terminationSignals.isActive()) {
        qWarning().noquote() << "[Main] SIGTERM, SIGINT and SIGHUP will end ZirovaNet without its shut-down:"
                             << terminationSignals.errorText();
    }
    const auto onTerminationSignal = [&mainWindow, &shuttingDown](int signalNumber) {
        shutDownOnSignal(signalNumber, mainWindow.get(), &shuttingDown);
    };
    QObject::connect(
        &terminationSignals, &TerminationSignals::terminationRequested, &application, onTerminationSignal);

    ApplicationSetup::openLogFile(application);
    ApplicationSetup::installTranslator(application);
    SplashScreen splash;
    splash.show();
    StartupController startup;
    startup.setDataDirectory(ApplicationSetup::firstRunMarkerDirectory());
    QObject::connect(&startup, &StartupController::stageChanged, &splash, &SplashScreen::showStage);

    // Built under the splash once the first-run check has looked at the data folder (which the
    // main window's ledger creates), so the ledger opens meanwhile. A run that only checks the
    // start-up shell builds no main window (and so opens no peer port).
    QObject::connect(&startup, &StartupController::stageChanged, &splash, [&mainWindow](int stage) {
        if (stage == StartupController::FirstRunCheck || mainWindow || ApplicationSetup::exitWhenReady()) {
            return;
        }
        TileMainWindow::Options options;
        options.waitForStartupShell = true;
        mainWindow = std::make_unique<TileMainWindow>(options);
        g_mainWindow = mainWindow.get();
    });
    QObject::connect(&startup, &StartupController::readyForAuthentication, &splash,
        [&splash, &mainWindow] { onReadyForAuthentication(splash, mainWindow.get()); });
    startup.start();

    const int exitCode = runEventLoop(application);

    g_mainWindow = nullptr;
    mainWindow.reset();
    stopLogging();
    instanceGuard.release();
    return exitCode;
}
