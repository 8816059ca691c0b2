/*
 * Start-up steps that act on process-wide state: Qt's names and library paths, the standard
 * streams, the logger and the data-path registry. One helper builds the version text for both the
 * application's properties and the banner, so the two agree. Answers to the command line go to
 * stdout or stderr and are flushed, while the translator and the starter task report through Qt's
 * log. The usage error prints the application name, so the names have to be applied before it.
 */
#include "app/applicationsetup.h"

#include "app/commandline.h"

#include "core/asynclogger.h"
#include "core/datapathmanager.h"
#include "core/loggingutils.h"
#include "core/release_keys.h"
#include "ledger/starterdatabasegenerator.h"
#include "update/build/buildidentity.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QGuiApplication>
#include <QLocale>
#include <QTranslator>

#include <cstdio>

namespace {

// The version this executable was built as: the same numbers the version manager logs and the
// header shows, also when an executable is built as another version.
QString compiledVersionText()
{
    const BuildIdentity identity = BuildIdentity::compiledIn();
    return QStringLiteral("%1.%2.%3").arg(identity.major).arg(identity.minor).arg(identity.patch);
}

} // namespace

void ApplicationSetup::applyNames()
{
    const QString name = QStringLiteral("ZirovaNet");
    QCoreApplication::setOrganizationName(name);
    QCoreApplication::setApplicationName(name);
    QCoreApplication::setApplicationVersion(compiledVersionText());
    QGuiApplication::setApplicationDisplayName(name);
}

QString ApplicationSetup::bannerText()
{
    return QStringLiteral("ZirovaNet %1 (%2)")
        .arg(compiledVersionText(), QString::fromLatin1(ZirovaRelease::BUILD_TRACK));
}

void ApplicationSetup::printBanner()
{
    std::fputs(qPrintable(bannerText() + QLatin1Char('\n')), stdout);
    std::fflush(stdout);
}

void ApplicationSetup::addLibraryPaths()
{
    // Qt needs the application object to exist before it can tell this folder.
    const QString directory = QCoreApplication::applicationDirPath();
    QCoreApplication::addLibraryPath(directory);
    for (const char* folder : { "/platforms", "/sqldrivers", "/tls" }) {
        QCoreApplication::addLibraryPath(directory + QLatin1String(folder));
    }
}

bool ApplicationSetup::installTranslator(QCoreApplication& application)
{
    // Installing does not pass ownership, so the application is the parent that keeps the
    // translator alive after this returns.
    auto* translator = new QTranslator(&application);
    const QStringList languages = QLocale::system().uiLanguages();
    for (const QString& language : languages) {
        // The system lists languages in the user's order of preference. "de" becomes "de_DE", and
        // load() also tries shorter names, so a resource ending in "_de" is found too; the log
        // shows the name asked for.
        const QString resource = QStringLiteral(":/i18n/ZirovaNet_") + QLocale(language).name();
        if (translator->load(resource)) {
            QCoreApplication::installTranslator(translator);
            qInfo().noquote() << "[Main] Translation installed:" << resource;
            return true;
        }
    }
    delete translator;
    return false;
}

// The parser takes the word after the option as its value, so "--generate-starter-db --help"
// arrives here with "--help" as the path and ends with 1.
int ApplicationSetup::runStarterDatabaseTask(const QString& path)
{
    // Another option in the path's place means the path is missing.
    if (path.isEmpty() || path.startsWith(QLatin1String("--"))) {
        qCritical().noquote() << "[Main] --generate-starter-db requires a path";
        return 1;
    }
    QString errorText;
    if (!StarterDatabaseGenerator::generate(path, &errorText)) {
        qCritical().noquote() << "[Main] Could not write the starter database" << path + ":" << errorText;
        return 1;
    }
    qInfo().noquote() << "[Main] Starter database written:" << path;
    return 0;
}

void ApplicationSetup::printVersion()
{
    printBanner();
}

void ApplicationSetup::printHelp()
{
    std::fputs(qPrintable(CommandLine::helpText()), stdout);
    std::fflush(stdout);
}

void ApplicationSetup::printUsageError(const QString& errorText)
{
    // One arg() call fills all three places, so a "%2" that the user typed and the error text
    // quotes stays as it is.
    const QString text = QStringLiteral("%1: %2\n\n%3")
                             .arg(QCoreApplication::applicationName(), errorText, CommandLine::helpText());
    std::fputs(qPrintable(text), stderr);
    std::fflush(stderr);
}

bool ApplicationSetup::exitWhenReady()
{
    // An unset or non-numeric variable reads as 0, so "true" starts normally, as "2" does.
    return qEnvironmentVariableIntValue(ExitWhenReadyVariable) == 1;
}

void ApplicationSetup::openLogFile(QCoreApplication& application)
{
    AsyncLogger* logger = AsyncLogger::instance();
    if (!logger) {
        return;
    }
    DataPathManager* paths = DataPathManager::instance();
    if (!paths) {
        paths = DataPathManager::createInstance(&application);
    }
    applyVerboseLogging(isVerboseLoggingEnabled());
    // path() also creates the folder, so it is there before the logger is given a file in it.
    const QString directory = paths->path(DataPathManager::Logs);
    logger->setLogFilePath(QDir(directory).filePath(logFileName(QDateTime::currentDateTime())));
}

QString ApplicationSetup::firstRunMarkerDirectory()
{
    // path() would create the folder and so hide the first start it is meant to reveal.
    const DataPathManager* paths = DataPathManager::instance();
    // Without a registry or an override the default folder is the answer, so this also works
    // before openLogFile().
    const QString relocated = paths ? paths->overridePath(DataPathManager::BlockchainData) : QString();
    return relocated.isEmpty() ? DataPathManager::defaultPathFor(DataPathManager::BlockchainData) : relocated;
}
