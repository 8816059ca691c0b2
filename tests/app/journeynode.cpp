/*
 * Runs the program as a child process on its own X display and drives it through the automation
 * socket. start() prepares the environment, launches the program inside a network namespace and
 * connects; after that call() exchanges one request for one answer, and act(), the window waits
 * and the dialog helpers are built on it. The methods that wait on the program also drain its
 * output pipe into m_output, which the text searches read. A new start moves that text to
 * m_earlierOutput, so searches see the current run alone while saveOutput() writes both.
 */
#include "journeynode.h"

#include "zirovatest.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTest>
#include <QUuid>

#include <signal.h>

JourneyNode::JourneyNode(const QString& name, const QString& root, const QString& program, const QString& pluginDirectory)
    : m_name(name)
    , m_root(root)
    , m_program(program)
    , m_pluginDirectory(pluginDirectory)
{
    QDir().mkpath(m_root);
    // Local socket paths are short (108 bytes); the node's runtime folder is deep in a temp dir.
    m_socketPath = QDir::temp().filePath(QStringLiteral("zirova-automation-%1-%2")
                                              .arg(QCoreApplication::applicationPid())
                                              .arg(name));
    // One stream: a full pipe that nobody reads would stall the program.
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

JourneyNode::~JourneyNode()
{
    // The process must be gone before the QProcess member is destroyed, and before its socket file
    // is removed.
    if (isRunning()) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    QFile::remove(m_socketPath);
}

void JourneyNode::placeIn(const QString& namespaceName)
{
    m_namespace = namespaceName;
}

QProcessEnvironment JourneyNode::environment() const
{
    QProcessEnvironment env = ZirovaTest::isolatedEnvironment(m_root);
    // A node as a user runs it: its LAN discovery, mesh and overlay, inside the lab.
    for (const char* variable : { "ZIROVA_MESH_DISABLED", "ZIROVA_LAN_DISCOVERY_DISABLED", "ZIROVA_OVERLAY_DISABLED",
             "ZIROVA_EXIT_WHEN_READY", "ZIROVA_TEST_SHARED_ENVIRONMENT", "DBUS_SESSION_BUS_ADDRESS" }) {
        env.remove(QString::fromLatin1(variable));
    }
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.displayName());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("QT_PLUGIN_PATH"), m_pluginDirectory);
    env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("zirovaautomation"));
    env.insert(QStringLiteral("ZIROVA_AUTOMATION_SOCKET"), m_socketPath);
    // Inserted last, so a value given to setEnvironmentValue() wins over every setting above,
    // including the removed variables.
    env.insert(m_extraEnvironment);
    return env;
}

bool JourneyNode::start(QString* error)
{
    // The display is started once; later starts of the node find its name set and reuse it.
    if (m_xvfb.displayName().isEmpty() && !m_xvfb.start(QSize(1600, 1000), error)) {
        return false;
    }
    m_earlierOutput += m_output;
    m_output.clear();
    ++m_starts;
    // The old connection and socket file belong to the previous run. With the file gone, a
    // connection can succeed only once the new process listens.
    m_socket.abort();
    QFile::remove(m_socketPath);
    m_process.setProcessEnvironment(environment());
    // Both launchers end by executing the program in their own process, so the id that m_process
    // knows is the program's own: signalAndWait() and processId() depend on that. In the shell
    // form the program path arrives as $0, so it needs no quoting of its own.
    if (m_namespace.isEmpty()) {
        // Placed in no lab: a network namespace of its own with only loopback, so nothing the
        // program sends (router discovery, broadcasts) leaves the machine.
        m_process.start(QStringLiteral("unshare"),
            { "--net", "--", "sh", "-c", "ip link set lo up && exec \"$0\"", m_program });
    } else {
        m_process.start(QStringLiteral("ip"), { "netns", "exec", m_namespace, m_program });
    }
    // This confirms the launcher only. If the program itself cannot be run, the launcher exits and
    // the loop below ends through isRunning().
    if (!m_process.waitForStarted(10000)) {
        *error = QStringLiteral("%1 did not start: %2").arg(m_name, m_process.errorString());
        return false;
    }
    // A start on a loaded machine (the node's ledger, keys and windows) can take a minute or
    // more; the wait ends as soon as the automation socket answers.
    const QDeadlineTimer deadline(180000);
    while (!deadline.hasExpired() && isRunning()) {
        m_socket.connectToServer(m_socketPath);
        if (m_socket.waitForConnected(500)) {
            return true;
        }
        // Returns the socket to the unconnected state, which the next connectToServer() needs.
        m_socket.abort();
        m_output += m_process.readAll();
        // A refused connection costs next to nothing; looking often keeps the start-up
        // benchmark's figures from falling into steps of this wait.
        QTest::qWait(10);
    }
    *error = QStringLiteral("%1 never answered on its automation socket: %2")
                 .arg(m_name, QString::fromUtf8(output().right(3000)));
    return false;
}

// A program that is not running counts as success. When the time runs out the program is killed,
// so that the process does not linger, but the result is still false.
bool JourneyNode::signalAndWait(int signal, int milliseconds, QString* error)
{
    if (!isRunning()) {
        return true;
    }
    ::kill(static_cast<pid_t>(m_process.processId()), signal);
    if (!m_process.waitForFinished(milliseconds)) {
        *error = QStringLiteral("%1 did not end within %2 ms of signal %3").arg(m_name).arg(milliseconds).arg(signal);
        m_process.kill();
        m_process.waitForFinished(5000);
        return false;
    }
    m_output += m_process.readAll();
    m_socket.abort();
    return true;
}

bool JourneyNode::waitForExit(int milliseconds)
{
    // waitForFinished() also returns false for a process that has already ended, hence the check
    // of isRunning() first.
    if (isRunning() && !m_process.waitForFinished(milliseconds)) {
        return false;
    }
    m_output += m_process.readAll();
    m_socket.abort();
    return true;
}

// Blocks until one line comes back, so there is one request under way at a time. An answer that is
// not a JSON object becomes an empty one, whose missing "ok" act() reads as false.
QJsonObject JourneyNode::call(const QJsonObject& request)
{
    if (m_socket.state() != QLocalSocket::ConnectedState) {
        return { { "ok", false }, { "error", QStringLiteral("%1 is not running.").arg(m_name) } };
    }
    m_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
    m_socket.flush();
    const QDeadlineTimer deadline(90000);
    while (!m_socket.canReadLine()) {
        if (deadline.hasExpired() || m_socket.state() != QLocalSocket::ConnectedState) {
            return { { "ok", false }, { "error", QStringLiteral("%1 gave no answer.").arg(m_name) } };
        }
        // The wait is cut into short slices so that the output pipe is emptied in between: a
        // program blocked on a full pipe could never answer.
        m_socket.waitForReadyRead(100);
        m_output += m_process.readAll();
    }
    return QJsonDocument::fromJson(m_socket.readLine()).object();
}

bool JourneyNode::act(const QJsonObject& request, QString* error)
{
    const QJsonObject answer = call(request);
    if (answer.value(QStringLiteral("ok")).toBool()) {
        return true;
    }
    *error = QStringLiteral("%1: %2 failed: %3")
                 .arg(m_name, QString::fromUtf8(QJsonDocument(request).toJson(QJsonDocument::Compact)),
                     answer.value(QStringLiteral("error")).toString());
    return false;
}

bool JourneyNode::waitForWindow(const QString& window, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired() && isRunning()) {
        // A "read" that succeeds shows that the window is there. Each probe is a whole call(), so
        // a slow answer can carry the wait past the given time.
        if (call({ { "cmd", "read" }, { "window", window } }).value(QStringLiteral("ok")).toBool()) {
            return true;
        }
        QTest::qWait(200);
    }
    return false;
}

bool JourneyNode::waitForNoWindow(const QString& window, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!deadline.hasExpired()) {
        // Any answer without "ok" counts as the window being gone, and that includes the one
        // call() makes up when the program has ended.
        if (!call({ { "cmd", "read" }, { "window", window } }).value(QStringLiteral("ok")).toBool()) {
            return true;
        }
        QTest::qWait(200);
    }
    return false;
}

bool JourneyNode::registerAccount(const QString& username, const QString& password, QString* error)
{
    const QString dialog = QStringLiteral("UserRegistrationDialog");
    if (!waitForWindow(dialog, DialogWaitMs)) {
        *error = m_name + QStringLiteral(": no registration dialog");
        return false;
    }
    // The chain stops at the first step that fails, so *error names that step. True means that the
    // button's click was answered, not that the account exists; callers wait for what should
    // follow.
    return act({ { "cmd", "type" }, { "window", dialog }, { "object", "usernameEdit" }, { "text", username } }, error)
        && act({ { "cmd", "type" }, { "window", dialog }, { "object", "displayNameEdit" },
                   { "text", username.toUpper() } }, error)
        && act({ { "cmd", "type" }, { "window", dialog }, { "object", "passwordEdit" }, { "text", password } }, error)
        && act({ { "cmd", "type" }, { "window", dialog }, { "object", "confirmPasswordEdit" }, { "text", password } },
            error)
        && act({ { "cmd", "click" }, { "window", dialog }, { "object", "termsCheckBox" } }, error)
        && act({ { "cmd", "click" }, { "window", dialog }, { "object", "registerButton" } }, error);
}

bool JourneyNode::skipAgeVerification(QString* error)
{
    if (!waitForWindow(QStringLiteral("Age Verification"), DialogWaitMs)) {
        *error = m_name + QStringLiteral(": the age verification dialog never came");
        return false;
    }
    // The wait matters because the key's answer alone does not show that the dialog has closed.
    return act({ { "cmd", "key" }, { "window", "Age Verification" }, { "keys", "Escape" } }, error)
        && waitForNoWindow(QStringLiteral("Age Verification"), DialogWaitMs);
}

QByteArray JourneyNode::output()
{
    m_output += m_process.readAll();
    return m_output;
}

QString JourneyNode::lastLineWith(const QByteArray& text)
{
    const QByteArray all = output();
    // For "a\nb key c\nd" and the text "key", the match is at 4, the line starts at 2 and ends at
    // 9, giving "b key c". With no newline before the match, -1 + 1 starts at 0; with none after
    // it, the rest is taken.
    const qsizetype at = all.lastIndexOf(text);
    if (at < 0) {
        return QStringLiteral("(none)");
    }
    const qsizetype start = all.lastIndexOf('\n', at) + 1;
    const qsizetype end = all.indexOf('\n', at);
    return QString::fromUtf8(all.mid(start, end < 0 ? -1 : end - start)).trimmed().left(300);
}

bool JourneyNode::waitForOutput(const QString& text, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    const QByteArray wanted = text.toUtf8();
    while (!deadline.hasExpired()) {
        if (output().contains(wanted)) {
            return true;
        }
        if (!isRunning()) {
            // The program may have written the text between the check above and its end, so the
            // remaining output is read once more.
            return output().contains(wanted);
        }
        m_process.waitForReadyRead(200);
    }
    return false;
}

QString JourneyNode::findFile(const QString& fileName) const
{
    // The name is a wildcard filter, and the first match is returned; among several files of that
    // name the choice is not defined.
    QDirIterator files(m_root, { fileName }, QDir::Files, QDirIterator::Subdirectories);
    return files.hasNext() ? files.next() : QString();
}

QStringList JourneyNode::query(const QString& fileName, const QString& sql) const
{
    const QString path = findFile(fileName);
    if (path.isEmpty()) {
        return {};
    }
    QStringList rows;
    // A unique name keeps this connection apart from any other in the test process. The inner
    // block destroys the database and statement objects first, since removeDatabase() requires
    // that nothing uses the connection any more.
    const QString connection = QUuid::createUuid().toString();
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        database.setDatabaseName(path);
        // The program may have the file open: read-only leaves its data alone, and the timeout
        // waits up to 5 seconds for a lock.
        database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=5000"));
        // A file that cannot be opened gives an empty list, like a missing file or a query without
        // rows. Only a failed statement gives an "ERROR|" row.
        if (database.open()) {
            QSqlQuery statement(database);
            if (statement.exec(sql)) {
                while (statement.next()) {
                    QStringList columns;
                    for (int i = 0; i < statement.record().count(); ++i) {
                        // NULL becomes an empty string: the columns 1, NULL and x give "1||x".
                        columns << statement.value(i).toString();
                    }
                    rows << columns.join(QLatin1Char('|'));
                }
            } else {
                rows << QStringLiteral("ERROR|") + statement.lastError().text();
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(connection);
    return rows;
}

void JourneyNode::screenshots(const QString& directory, const QString& step)
{
    QDir().mkpath(directory);
    // The answer is ignored, so a failed picture does not fail the caller's step.
    call({ { "cmd", "grabAll" }, { "directory", directory }, { "prefix", QStringLiteral("%1-%2-").arg(m_name, step) } });
}

void JourneyNode::saveOutput(const QString& path)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(m_earlierOutput + output());
    }
}
