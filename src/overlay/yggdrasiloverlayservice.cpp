/*
 * Runs the Yggdrasil daemon through a launcher and turns the launcher's signals, the daemon's
 * output and several timers into overlay states, addresses and listener endpoints. start() checks
 * the preconditions and opens a run; the started signal sets Running and begins polling, and the
 * finished signal leads to Stopped. stop() only requests the end of a live daemon, and
 * completeStop() finishes the work after its exit, including a start asked for in between. m_run
 * is raised by both start() and stop(), so that delayed calls from an earlier run can recognise
 * that they are stale.
 */
#include "yggdrasiloverlayservice.h"

#include "platform/backgroundpriority.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QSettings>
#include <QStandardPaths>

namespace {

const char* const ServiceTag = "[Yggdrasil][Overlay]";

} // namespace

// Public peers of the overlay network, used only while the "bootstrapPeers" setting is absent.
const QStringList YggdrasilOverlayService::DEFAULT_BOOTSTRAP_PEERS = {
    QStringLiteral("tcp://ygg.mkg20001.io:7743"),
    QStringLiteral("tcp://yggdrasil.su:7743"),
    QStringLiteral("tcp://ygg.jjolly.dev:7743"),
};

// Prepares paths, defaults and timers but launches nothing. A daemon executable that is not found
// leaves an empty path here, and start() reports it.
YggdrasilOverlayService::YggdrasilOverlayService(QObject* parent)
    : OverlayService(QStringLiteral("yggdrasil"), tr("Yggdrasil Overlay"), parent)
    , m_daemon(new DaemonLauncher(this))
    , m_pollTimer(new QTimer(this))
    , m_startTimer(new QTimer(this))
    , m_killTimer(new QTimer(this))
{
    m_binaryPath = resolveDefaultBinaryPath(QStringLiteral("yggdrasil"));
    m_ctlBinaryPath = resolveDefaultBinaryPath(QStringLiteral("yggdrasilctl"));
    const QDir overlayDirectory(
        QDir(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation)).filePath(QStringLiteral("overlay")));
    if (!overlayDirectory.exists()) {
        overlayDirectory.mkpath(QStringLiteral("."));
    }
    m_configPath = overlayDirectory.filePath(QStringLiteral("yggdrasil.conf"));
    // Beside the configuration, in this installation's data: a daemon that a crashed run left
    // behind is found there and ended before the next start.
    m_daemon->setRecordPath(overlayDirectory.filePath(QLatin1String(DaemonRecordFileName)));
    m_adminEndpoint = defaultAdminEndpoint();
    m_bootstrapPeers = DEFAULT_BOOTSTRAP_PEERS;
    // Needs m_daemon, since the niceness is handed to the launcher at once.
    loadNiceness();

    m_pollTimer->setInterval(m_pollIntervalMs);
    m_startTimer->setSingleShot(true);
    m_killTimer->setSingleShot(true);

    // The launcher serves one run after another, so these connections are made once. The slots
    // tell an intended end from a failure by m_stopping.
    connect(m_daemon, &DaemonLauncher::started, this, &YggdrasilOverlayService::onProcessStarted);
    connect(m_daemon, &DaemonLauncher::errorOccurred, this, &YggdrasilOverlayService::onProcessError);
    connect(m_daemon, &DaemonLauncher::finished, this, &YggdrasilOverlayService::onProcessFinished);
    connect(m_daemon, &DaemonLauncher::outputReceived, this, &YggdrasilOverlayService::handleProcessOutput);
    connect(m_pollTimer, &QTimer::timeout, this, &YggdrasilOverlayService::pollOverlayStatus);
    connect(m_startTimer, &QTimer::timeout, this, [this] {
        // The daemon may have come up just as the timer fired; then there is nothing to report.
        if (m_daemon->state() == QProcess::Running) {
            return;
        }
        const QString message = tr("Failed to launch Yggdrasil: %1")
                                    .arg(tr("the daemon did not start within %1 ms").arg(StartTimeoutMs));
        qWarning().noquote() << ServiceTag << message;
        // Without this, a later start() would take the failed launch for one still in progress and
        // return true without doing anything.
        m_launching = false;
        // Ends a launch that is merely slow, so that it does not come up after the failure was
        // reported.
        m_daemon->kill();
        setState(Error, message);
    });
    // Second stage of stop(): armed together with the polite request to end, and disarmed by
    // onProcessFinished() when the daemon exits in time.
    connect(m_killTimer, &QTimer::timeout, this, [this] {
        if (m_daemon->state() != QProcess::NotRunning) {
            qWarning().noquote() << ServiceTag << "The daemon ignored the request to end; killing it.";
            m_daemon->kill();
        }
    });
}

void YggdrasilOverlayService::loadNiceness()
{
    const QString key = QLatin1String(NicenessSetting);
    const QVariant configured = QSettings().value(key);
    bool usable = false;
    m_niceness = BackgroundPriority::nicenessFromSetting(configured, &usable);
    // An absent setting is normal and gives no warning; only a value that is present but unusable
    // does. Either way m_niceness holds the value to apply.
    if (configured.isValid() && !usable) {
        qWarning().noquote() << ServiceTag
                             << QStringLiteral(
                                    "The setting \"%1\" must be a whole number from %2 to %3, not \"%4\"; "
                                    "niceness %5 is used.")
                                    .arg(key)
                                    .arg(BackgroundPriority::MinimumNiceness)
                                    .arg(BackgroundPriority::MaximumNiceness)
                                    .arg(configured.toString())
                                    .arg(m_niceness);
    }
    m_daemon->setNiceness(m_niceness);
}

YggdrasilOverlayService::~YggdrasilOverlayService()
{
    // Must come first: ending the daemon below could otherwise call slots of an object that is
    // being destroyed.
    disconnect(m_daemon, nullptr, this, nullptr);
    m_generator.cancel();
    m_ctlRunning.cancel();
    // Only at shut-down: the daemon must not outlive the node. The launcher ends it (a short
    // bounded wait, then a kill) before its thread ends.
    delete m_daemon;
    m_daemon = nullptr;
}

OverlayService::Capabilities YggdrasilOverlayService::capabilities() const
{
    Capabilities capabilities;
    capabilities.providesAddresses = true;
    capabilities.acceptsManualPeers = true;
    return capabilities;
}

// True means that the request was accepted, not that the daemon runs; the outcome follows through
// the state. Calling it while the daemon runs or is being launched changes nothing.
bool YggdrasilOverlayService::start()
{
    if (isRunning() || m_launching) {
        return true;
    }
    // The old daemon has not exited yet, so the request is only noted. completeStop() carries it
    // out, unless another stop() withdraws it first.
    if (m_stopping) {
        m_startAfterStop = true;
        return true;
    }
    // Also drops the raw list that onProcessFinished() kept for sharing after the last run.
    m_listeners.clear();
    if (!ensureAdminEndpointAvailable()) {
        return false;
    }
    const QFileInfo binary(m_binaryPath);
    // An absolute path is required so that the working directory cannot decide which program runs.
    // isFile() matters because a directory can carry the executable permission too.
    if (m_binaryPath.isEmpty() || !binary.isAbsolute() || !binary.isFile() || !binary.isExecutable()) {
        const QString message = tr("Yggdrasil binary is missing at %1")
                                    .arg(m_binaryPath.isEmpty() ? tr("(no daemon executable found)") : m_binaryPath);
        qWarning().noquote() << ServiceTag << message;
        setState(Error, message);
        return false;
    }
    ++m_run;
    // Set before the preparation, because the return value below reads it: if it is cleared by
    // then and no daemon runs, the attempt has already failed.
    m_launching = true;
    m_processOutput.clear();
    m_tunnelFailureReported = false;
    m_bootstrapAttempted = false;
    prepareConfigThenLaunch();
    return m_launching || isRunning();
}

// The Starting state and the time limit are set before the launcher is called, so that a failure
// reported straight away overrides the state and finds the timer to stop.
void YggdrasilOverlayService::launchDaemon()
{
    const QStringList arguments = { QStringLiteral("-useconffile"), m_configPath };
    qInfo().noquote() << ServiceTag << "Starting Yggdrasil overlay:" << m_binaryPath
                      << arguments.join(QLatin1Char(' '));
    setState(Starting, tr("Launching Yggdrasil daemon"));
    m_startTimer->start(StartTimeoutMs);
    m_daemon->setSocketPath(adminSocketPath());
    m_daemon->start(m_binaryPath, arguments);
}

// Without a live daemon the overlay is Stopped on return. Otherwise the addresses and listeners go
// at once, but the state changes only when the exit is reported, with a kill after
// TerminateTimeoutMs as the last resort.
void YggdrasilOverlayService::stop()
{
    m_pollTimer->stop();
    m_startTimer->stop();
    // Makes the delayed first poll and bootstrap of the ending run do nothing.
    ++m_run;
    m_launching = false;
    // The latest request wins: a start() noted while the daemon was ending is withdrawn by this
    // stop().
    m_startAfterStop = false;
    m_queryInFlight = false;
    m_generator.cancel();
    m_ctlQueue.clear();
    m_ctlRunning.cancel();
    if (m_daemon->state() != QProcess::NotRunning) {
        // The addresses go with the daemon; the final state follows its exit.
        m_addresses.clear();
        notifyAddressesChanged(m_addresses);
        m_listeners.clear();
        // A repeated stop() neither sends a second request nor restarts the kill timer, which
        // would put off the deadline.
        if (!m_stopping) {
            m_stopping = true;
            m_daemon->terminate();
            m_killTimer->start(TerminateTimeoutMs);
        }
        return;
    }
    withdrawAddresses();
    m_listeners.clear();
    setState(Stopped, tr("Overlay stopped"));
}

bool YggdrasilOverlayService::isRunning() const
{
    // A process that is still starting does not count, which is why start() also looks at
    // m_launching and stop() compares with NotRunning instead.
    return m_daemon->state() == QProcess::Running;
}

QString YggdrasilOverlayService::primaryAddress() const
{
    // value(0) gives an empty string when there is no address.
    return m_addresses.value(0);
}

QStringList YggdrasilOverlayService::allAddresses() const
{
    return m_addresses;
}

QStringList YggdrasilOverlayService::listenerEndpoints() const
{
    return m_listeners.published();
}

QStringList YggdrasilOverlayService::shareableListenerEndpoints(const QStringList& localAddresses) const
{
    return m_listeners.shareable(localAddresses);
}

QJsonObject YggdrasilOverlayService::statusPayload() const
{
    // Extends the base class's payload; a key of the same name would be replaced. "processState"
    // is the number of the QProcess state: 0 not running, 1 starting, 2 running.
    QJsonObject payload = OverlayService::statusPayload();
    payload.insert(QStringLiteral("binaryPath"), m_binaryPath);
    payload.insert(QStringLiteral("ctlBinaryPath"), m_ctlBinaryPath);
    payload.insert(QStringLiteral("configPath"), m_configPath);
    payload.insert(QStringLiteral("adminEndpoint"), m_adminEndpoint);
    payload.insert(QStringLiteral("processState"), int(m_daemon->state()));
    payload.insert(QStringLiteral("pollIntervalMs"), m_pollIntervalMs);
    payload.insert(QStringLiteral("configGenerated"), m_configGenerated);
    payload.insert(QStringLiteral("listenerPortOverride"), m_listenerPortOverride);
    payload.insert(QStringLiteral("rawListenerEndpoints"), QJsonArray::fromStringList(m_listeners.raw()));
    payload.insert(QStringLiteral("listenerEndpoints"), QJsonArray::fromStringList(m_listeners.published()));
    return payload;
}

void YggdrasilOverlayService::onProcessStarted()
{
    m_startTimer->stop();
    m_launching = false;
    qInfo().noquote() << ServiceTag << "Yggdrasil daemon started";
    setState(Running, tr("Overlay online"));
    m_pollTimer->start(m_pollIntervalMs);
    // Single-shot timers made this way cannot be stopped, so they carry their run number. If the
    // daemon started in run 4 and stop() raised m_run to 5, the callbacks find 4 != 5 and return.
    const quint64 run = m_run;
    QTimer::singleShot(FirstPollDelayMs, this, [this, run] {
        if (run == m_run) {
            pollOverlayStatus();
        }
    });
    if (m_autoBootstrapPeers) {
        QTimer::singleShot(BootstrapDelayMs, this, [this, run] {
            if (run == m_run) {
                ensureBootstrapPeers();
            }
        });
    }
}

// A failed start has no exit to follow, so its clean-up happens here. For other errors the state
// becomes Error and polling ends, while the rest of the clean-up is left to onProcessFinished().
void YggdrasilOverlayService::onProcessError(QProcess::ProcessError error)
{
    if (m_stopping) {
        // Ending the daemon on purpose; its exit reports the outcome. A launch that failed
        // has no exit to wait for: the stop is complete now.
        if (error == QProcess::FailedToStart) {
            m_killTimer->stop();
            completeStop();
        }
        return;
    }
    const QString message = tr("Yggdrasil process error: %1").arg(m_daemon->errorString());
    qWarning().noquote() << ServiceTag << message;
    if (!m_processOutput.isEmpty()) {
        qWarning().noquote() << ServiceTag << m_processOutput.trimmed();
    }
    setState(Error, message);
    m_pollTimer->stop();
    if (error == QProcess::FailedToStart) {
        m_startTimer->stop();
        m_launching = false;
        const QString launchMessage = tr("Failed to launch Yggdrasil: %1").arg(m_daemon->errorString());
        qWarning().noquote() << ServiceTag << launchMessage;
        setState(Error, launchMessage);
    }
}

// Handles both the requested exit and the unexpected one. The shared clean-up has to precede
// completeStop(), which may call start() at once: clearing m_launching or stopping m_startTimer
// afterwards would undo the new launch.
void YggdrasilOverlayService::onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    qInfo().noquote() << ServiceTag << "Yggdrasil daemon exited" << exitCode
                      << (exitStatus == QProcess::NormalExit ? "NormalExit" : "CrashExit");
    if (!m_processOutput.isEmpty()) {
        qInfo().noquote() << ServiceTag << m_processOutput.trimmed();
    }
    m_pollTimer->stop();
    m_startTimer->stop();
    m_killTimer->stop();
    m_launching = false;
    m_queryInFlight = false;
    m_ctlQueue.clear();
    m_ctlRunning.cancel();
    withdrawAddresses();
    if (m_stopping) {
        completeStop();
        return;
    }
    m_listeners.clearAllButRaw();
    // The daemon ended on its own: its last words say why (a socket it could not bind, a
    // configuration it refused), and the user sees them with the state.
    const QString reason = m_processOutput.trimmed().section(QLatin1Char('\n'), -1).trimmed();
    // With exit code 1 and a last output line "bind failed", the message becomes "Overlay offline:
    // the Yggdrasil daemon exited with code 1: bind failed."
    QString message = exitStatus == QProcess::NormalExit
        ? tr("Overlay offline: the Yggdrasil daemon exited with code %1").arg(exitCode)
        : tr("Overlay offline: the Yggdrasil daemon crashed");
    if (!reason.isEmpty()) {
        message += QStringLiteral(": ") + reason;
    }
    setState(Stopped, message + QLatin1Char('.'));
}

void YggdrasilOverlayService::completeStop()
{
    // Cleared before start() is called below; otherwise start() would only note the request again
    // and nothing would launch.
    m_stopping = false;
    m_listeners.clear();
    setState(Stopped, tr("Overlay stopped"));
    if (m_startAfterStop) {
        m_startAfterStop = false;
        start();
    }
}

void YggdrasilOverlayService::refreshStatus()
{
    pollOverlayStatus();
}

// Does nothing unless the daemon runs, so refreshStatus() may be called in any state.
void YggdrasilOverlayService::pollOverlayStatus()
{
    if (isRunning()) {
        queryAddresses();
    }
}

// Uses the output twice: its tail is kept for the messages about errors and exits, and its lines
// are logged and searched for tunnel failures and listener announcements.
void YggdrasilOverlayService::handleProcessOutput(const QByteArray& bytes)
{
    if (bytes.isEmpty()) {
        return;
    }
    const QString chunk = QString::fromUtf8(bytes);
    const QString trimmed = chunk.trimmed();
    if (trimmed.isEmpty()) {
        return;
    }
    // The line break keeps the chunks apart, so that onProcessFinished() can take the text after
    // the last break as the reason.
    if (!m_processOutput.isEmpty()) {
        m_processOutput.append(QLatin1Char('\n'));
    }
    m_processOutput.append(trimmed);
    if (m_processOutput.size() > OutputKeptChars) {
        // Keeps the end rather than the beginning, since the last words explain an exit.
        m_processOutput = m_processOutput.right(OutputKeptChars);
    }
    const QStringList lines = chunk.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (const QString& part : lines) {
        // Trimming also removes the carriage return of a Windows line ending.
        const QString line = part.trimmed();
        if (line.isEmpty()) {
            continue;
        }
        qInfo().noquote() << ServiceTag << line;
        detectTunnelFailure(line);
        detectListenerAnnouncement(line);
    }
}

// Reports at most one failure per run; start() resets the flag.
void YggdrasilOverlayService::detectTunnelFailure(const QString& line)
{
    if (m_tunnelFailureReported) {
        return;
    }
    const QString lower = line.toLower();
    const bool wintun = lower.contains(QLatin1String("wintun"));
    // These three letters also occur in harmless lines, so they count only together with a refused
    // permission, while "wintun" is specific enough for a general failure word. "open
    // /dev/net/tun: operation not permitted" matches; "tun mtu error" does not.
    const bool tunnel = lower.contains(QLatin1String("tun"));
    const bool failureWord = lower.contains(QLatin1String("fail")) || lower.contains(QLatin1String("error"))
        || lower.contains(QLatin1String("denied")) || lower.contains(QLatin1String("missing"))
        || lower.contains(QLatin1String("not found"));
    const bool accessDenied = lower.contains(QLatin1String("access is denied"))
        || lower.contains(QLatin1String("permission denied")) || lower.contains(QLatin1String("operation not permitted"));
    const bool panic = lower.contains(QLatin1String("panic:"));
    const bool noAdapter = lower.contains(QLatin1String("no tap adapters found"));
    if (!((wintun && (failureWord || accessDenied)) || (tunnel && accessDenied) || (panic && accessDenied) || noAdapter)) {
        return;
    }
    m_tunnelFailureReported = true;
    const QString message = tr("Yggdrasil couldn't create its tunnel interface. On Linux the daemon needs the right "
                               "to create network interfaces (the CAP_NET_ADMIN capability): run it with that right, "
                               "or set its interface name to \"none\" to run the overlay without a tunnel.");
    qWarning().noquote() << ServiceTag << message;
    setState(Error, message);
    withdrawAddresses();
}

void YggdrasilOverlayService::detectListenerAnnouncement(const QString& line)
{
    if (line.isEmpty() || line.contains(QLatin1String("admin socket"), Qt::CaseInsensitive)) {
        return;
    }
    const QString lower = line.toLower();
    const QString marker = QStringLiteral("listener started on");
    const qsizetype at = lower.indexOf(marker);
    if (at < 0) {
        return;
    }
    QString scheme;
    if (lower.contains(QLatin1String("tls listener"))) {
        scheme = QStringLiteral("tls");
    } else if (lower.contains(QLatin1String("tcp listener"))) {
        scheme = QStringLiteral("tcp");
    } else {
        return;
    }
    QString text = stripQuotes(line.mid(at + marker.size())).trimmed();
    // Closing punctuation can be stacked, so it is removed one character at a time: a text ending
    // in 9001". loses the full stop first and then the quote.
    while (!text.isEmpty()
        && (text.endsWith(QLatin1Char('.')) || text.endsWith(QLatin1Char('"')) || text.endsWith(QLatin1Char('\'')))) {
        text.chop(1);
        text = text.trimmed();
    }
    if (text.isEmpty()) {
        return;
    }
    const QString endpoint = YggdrasilListenerEndpoints::canonicalizeListenerEndpoint(scheme, text);
    // An endpoint already announced ends here, so a repeated log line causes no further refresh.
    if (endpoint.isEmpty() || !m_listeners.addAnnounced(endpoint)) {
        return;
    }
    qInfo().noquote() << ServiceTag << "Detected listener endpoint from logs:" << endpoint;
    if (m_listeners.refresh({}, m_addresses)) {
        m_lastEmptySelfPayloadHash.clear();
    }
}

// Notifies only if there was something to withdraw. The list is cleared first, so that a receiver
// asking for allAddresses() already sees it empty.
void YggdrasilOverlayService::withdrawAddresses()
{
    if (!m_addresses.isEmpty()) {
        m_addresses.clear();
        notifyAddressesChanged(m_addresses);
    }
}

QString YggdrasilOverlayService::stripQuotes(const QString& value)
{
    return YggdrasilConfigFile::stripQuotes(value);
}

// A program in the "overlay" folder beside the application wins over one directly beside it, and
// both win over the system directories. The result is empty when none is found, which start()
// turns into an error.
QString YggdrasilOverlayService::resolveDefaultBinaryPath(const QString& fileName)
{
    const QDir applicationDirectory(QCoreApplication::applicationDirPath());
    for (const QString& candidate :
        { applicationDirectory.filePath(QStringLiteral("overlay/") + fileName), applicationDirectory.filePath(fileName) }) {
        const QFileInfo info(candidate);
        if (info.isFile() && info.isExecutable()) {
            return info.absoluteFilePath();
        }
    }
    // The distribution's package; never the search path of the environment, which anyone who
    // can set it could point elsewhere.
    return QStandardPaths::findExecutable(fileName,
        { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/sbin"),
            QStringLiteral("/usr/local/bin") });
}
