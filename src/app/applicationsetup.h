#pragma once

#include <QString>
#include <QStringList>

class QCoreApplication;

// The entry point's steps that do not depend on each other's objects: naming the application,
// the build banner, plug-in folders, the translator and the command-line answers and task.
class ApplicationSetup
{
public:
    ApplicationSetup() = delete;

    // Set to 1, the process quits as soon as it is ready for the login instead of showing
    // the main window; used by tests that run the whole start-up.
    static constexpr char ExitWhenReadyVariable[] = "ZIROVA_EXIT_WHEN_READY";

    // Organisation, application and display name.
    static void applyNames();
    // "ZirovaNet <version> (<build track>)".
    static QString bannerText();
    static void printBanner();
    // The application folder and its "platforms", "sqldrivers" and "tls" sub-folders.
    static void addLibraryPaths();
    // Installs the translation of the first user-interface language that has one; false
    // when none loads.
    static bool installTranslator(QCoreApplication& application);

    // Writes the starter database that "--generate-starter-db <path>" asks for; returns the
    // process's exit code (0 written, 1 not, also when the path is missing).
    static int runStarterDatabaseTask(const QString& path);
    // --version: the banner.
    static void printVersion();
    // --help: the usage text.
    static void printHelp();
    // The usage text after a sentence that says what is wrong with the command line.
    static void printUsageError(const QString& errorText);

    static bool exitWhenReady();

    // Points the logger at "debug_log_<start time>.txt" in the log location, so the lines of
    // the whole start-up reach a file. Creates the data-path registry (parented to the
    // application) when nobody has yet; the main window later finds the same registry.
    static void openLogFile(QCoreApplication& application);

    // The ledger's folder: its absence marks the first start on this account. Not created
    // here (the log folder is, so it cannot serve).
    static QString firstRunMarkerDirectory();
};
