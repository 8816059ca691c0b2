#pragma once

#include <QString>
#include <QStringList>

class QCommandLineParser;

// What the command line asks of the program. Qt's own options ("-platform", "-style", ...)
// are taken out by the application object before the command line is read here; the
// program's own are "--generate-starter-db <path>", "--help" and "--version". A request for
// help or the version wins over everything else on the line, so that it can be answered
// before anything starts.
class CommandLine
{
public:
    enum class Request { Run, ShowHelp, ShowVersion, GenerateStarterDatabase, Invalid };

    static constexpr char StarterDatabaseOption[] = "generate-starter-db";

    // arguments as QCoreApplication::arguments() gives them, the program first.
    static CommandLine parse(const QStringList& arguments);

    Request request() const { return m_request; }
    // The path after "--generate-starter-db"; empty (or an option's name) when it is missing.
    QString starterDatabasePath() const { return m_starterDatabasePath; }
    // Why the command line is Invalid, a complete sentence.
    QString errorText() const { return m_errorText; }

    // The usage text of --help. Needs the application object (it names the program).
    static QString helpText();

private:
    static void describeOptions(QCommandLineParser& parser);

    Request m_request = Request::Run;
    QString m_starterDatabasePath;
    QString m_errorText;
};
