/*
 * Turns the arguments into one request for the caller and neither prints nor exits itself. Parsing
 * and the help text declare their options through the same function, so the help lists what is
 * accepted. The checks run in a fixed order (help, version, errors, stray words, starter database)
 * and the first match decides.
 */
#include "app/commandline.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>

namespace {

// Qt counts an option as set under each of its names, so parse() asks for the first one only.
const QStringList s_helpNames { QStringLiteral("h"), QStringLiteral("help"), QStringLiteral("?") };
const QStringList s_versionNames { QStringLiteral("v"), QStringLiteral("version") };

} // namespace

void CommandLine::describeOptions(QCommandLineParser& parser)
{
    // "-platform" is one option, not eight letters (so "-reverse" never reads as "-v").
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    parser.setApplicationDescription(
        QCoreApplication::translate("CommandLine", "A desktop node of the ZirovaNet peer-to-peer network."));
    parser.addOption(QCommandLineOption(
        s_helpNames, QCoreApplication::translate("CommandLine", "Shows this help and exits.")));
    parser.addOption(QCommandLineOption(s_versionNames,
        QCoreApplication::translate("CommandLine", "Shows the version and build track and exits.")));
    // The value name at the end makes the option take the next word; without it the path would
    // count as a stray argument.
    parser.addOption(QCommandLineOption(QLatin1String(StarterDatabaseOption),
        QCoreApplication::translate("CommandLine",
            "Writes a starter ledger database for a new network to <path> and exits (0 when written, 1 "
            "otherwise) without starting the node."),
        QStringLiteral("path")));
}

CommandLine CommandLine::parse(const QStringList& arguments)
{
    QCommandLineParser parser;
    describeOptions(parser);
    // The result is kept for later because help and version win over errors: "--bogus --help"
    // still shows the help.
    const bool parsed = parser.parse(arguments);

    CommandLine line;
    if (parser.isSet(s_helpNames.first())) {
        line.m_request = Request::ShowHelp;
        return line;
    }
    if (parser.isSet(s_versionNames.first())) {
        line.m_request = Request::ShowVersion;
        return line;
    }
    // "--generate-starter-db" alone fails to parse but leaves no unknown names, so it becomes a
    // request with an empty path. With "--bogus" before it the line stays invalid. The size check
    // keeps last() off an empty list and off the program name.
    const QString starterOption = QStringLiteral("--") + QLatin1String(StarterDatabaseOption);
    // The option as the last word has no path; the task itself says so, as it does when an
    // option stands where the path should.
    const bool starterWithoutPath = !parsed && parser.unknownOptionNames().isEmpty() && arguments.size() > 1
        && arguments.last() == starterOption;
    if (!parsed && !starterWithoutPath) {
        line.m_request = Request::Invalid;
        line.m_errorText = parser.errorText();
        return line;
    }
    // "--generate-starter-db a.db b.db" ends here naming "b.db", before a database is requested.
    if (!parser.positionalArguments().isEmpty()) {
        line.m_request = Request::Invalid;
        line.m_errorText = QCoreApplication::translate("CommandLine", "Unexpected argument '%1'.")
                               .arg(parser.positionalArguments().first());
        return line;
    }
    if (starterWithoutPath || parser.isSet(QLatin1String(StarterDatabaseOption))) {
        line.m_request = Request::GenerateStarterDatabase;
        // Empty when the path is missing, which runStarterDatabaseTask() answers with exit code 1.
        line.m_starterDatabasePath = parser.value(QLatin1String(StarterDatabaseOption));
    }
    return line;
}

QString CommandLine::helpText()
{
    QCommandLineParser parser;
    describeOptions(parser);
    return parser.helpText();
}
