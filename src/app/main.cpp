#include "app/applicationsetup.h"
#include "app/instanceconflictdialog.h"
#include "app/mainwindowpointer.h"
#include "app/singleinstanceguard.h"
#include "app/splashscreen.h"
#include "app/startupcontroller.h"
#include "core/asynclogger.h"
#include "core/messagehandler.h"

#include <QApplication>
#include <QDebug>
#include <QMessageBox>

#include <exception>

TileMainWindow* g_mainWindow = nullptr;

namespace {

void stopLogging()
{
    qInstallMessageHandler(nullptr);
    AsyncLogger::destroy();
}

void onReadyForAuthentication(SplashScreen& splash)
{
    if (ApplicationSetup::exitWhenReady()) {
        qInfo().noquote() << "[Main] Ready for authentication; exiting as"
                          << ApplicationSetup::ExitWhenReadyVariable << "asks";
        QCoreApplication::exit(0);
        return;
    }
    const QString text = QObject::tr("The main window is not available in this build yet.");
    qWarning().noquote() << "[Main]" << text;
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("ZirovaNet"), text);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(box, &QMessageBox::finished, [] { QCoreApplication::exit(0); });
    box->open();
    splash.finish(box);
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
    QApplication application(argc, argv);
    ApplicationSetup::applyNames();
    ApplicationSetup::printBanner();
    ApplicationSetup::addLibraryPaths();

    AsyncLogger::create();
    qInstallMessageHandler(customMessageHandler);

    int exitCode = 0;
    if (ApplicationSetup::runStarterDatabaseTask(QCoreApplication::arguments(), &exitCode)) {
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

    ApplicationSetup::openLogFile(application);
    ApplicationSetup::installTranslator(application);
    SplashScreen splash;
    splash.show();
    StartupController startup;
    startup.setDataDirectory(ApplicationSetup::firstRunMarkerDirectory());
    QObject::connect(&startup, &StartupController::stageChanged, &splash, &SplashScreen::showStage);
    QObject::connect(&startup, &StartupController::readyForAuthentication, &splash,
        [&splash] { onReadyForAuthentication(splash); });
    startup.start();

    exitCode = runEventLoop(application);

    g_mainWindow = nullptr;
    stopLogging();
    instanceGuard.release();
    return exitCode;
}
