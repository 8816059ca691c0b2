#pragma once

#include "overlay/daemonlauncher.h"
#include "overlay/overlayservice.h"
#include "overlay/timedprocess.h"
#include "overlay/yggdrasilconfigfile.h"
#include "overlay/yggdrasillistenerendpoints.h"

#include <QByteArray>
#include <QPointer>
#include <QProcess>
#include <QQueue>
#include <QStringList>
#include <QTimer>

#include <functional>

// The Yggdrasil overlay provider: runs the Yggdrasil daemon as a child process, watches its
// output and exit, learns the node's overlay addresses and listener endpoints through the
// daemon's control tool, and enrols remote peers with it. Nothing here waits: the daemon, its
// configuration generator and every control-tool command are asynchronous processes with
// time-outs, and their outcomes arrive as state reports.
//
// Split by concern:
//   yggdrasiloverlayservice.cpp          construction, start and stop, the daemon's signals and output
//   yggdrasiloverlayservice_config.cpp   configuration keys, admin endpoint, the configuration file
//   yggdrasiloverlayservice_control.cpp  control-tool commands: addresses, peers, bootstrap peers
class YggdrasilOverlayService : public OverlayService
{
    Q_OBJECT

public:
    static constexpr int StartTimeoutMs = 3000;
    static constexpr int TerminateTimeoutMs = 4000;
    static constexpr int ControlTimeoutMs = 5000;
    static constexpr int GenerateTimeoutMs = 10000;
    static constexpr int FirstPollDelayMs = 1500;
    static constexpr int BootstrapDelayMs = 2000;
    // The daemon's output kept for error reports.
    static constexpr qsizetype OutputKeptChars = 64 * 1024;

    static const QStringList DEFAULT_BOOTSTRAP_PEERS;
    // The niceness the daemon, its configuration generator and its control tool run at (a
    // whole number 0-19; 0 runs them like the node itself).
    static constexpr const char* NicenessSetting = "overlay/daemonNiceness";
    // The note of the running daemon, in the "overlay" data folder (see DaemonPidRecord).
    static constexpr const char* DaemonRecordFileName = "yggdrasil.pid";

    explicit YggdrasilOverlayService(QObject* parent = nullptr);
    ~YggdrasilOverlayService() override;

    Capabilities capabilities() const override;
    void applyConfiguration(const QJsonObject& config) override;
    bool start() override;
    void stop() override;
    bool isRunning() const override;
    QString primaryAddress() const override;
    QStringList allAddresses() const override;
    QJsonObject statusPayload() const override;
    bool addPeerEndpoint(const QString& endpoint, QString* errorMessage) override;
    QStringList listenerEndpoints() const override;
    QStringList shareableListenerEndpoints(const QStringList& localAddresses) const override;

    // The first existing "overlay/<name>" or "<name>" beside the application, else the first in
    // the system's program folders; empty when none exists (never a bare name).
    static QString resolveDefaultBinaryPath(const QString& fileName);
    // "unix://" + a socket in a private (0700) runtime folder of this user, or in a temporary
    // folder of this user's own when the runtime folder's path leaves no room for the socket.
    static QString defaultAdminEndpoint();
    // Whether the path fits a Unix socket address (sun_path).
    static bool fitsUnixSocket(const QString& path);
    static QString stripQuotes(const QString& value);

    QString binaryPath() const { return m_binaryPath; }
    QString ctlBinaryPath() const { return m_ctlBinaryPath; }
    QString configPath() const { return m_configPath; }
    QString adminEndpoint() const { return m_adminEndpoint; }
    // The socket file of a "unix://" admin endpoint; empty for any other.
    QString adminSocketPath() const;
    int pollIntervalMs() const { return m_pollIntervalMs; }
    int listenerPortOverride() const { return m_listenerPortOverride; }
    bool autoGenerateConfig() const { return m_autoGenerateConfig; }
    bool autoBootstrapPeers() const { return m_autoBootstrapPeers; }
    QStringList bootstrapPeers() const { return m_bootstrapPeers; }
    bool configGenerated() const { return m_configGenerated; }
    QString defaultListenerEndpoint() const;
    // The running daemon's process id, 0 while none runs.
    qint64 daemonProcessId() const { return m_daemon->processId(); }

    // Asks the running daemon for its addresses and listeners now, without waiting for the poll.
    void refreshStatus();

    // Parts of a start, usable alone by tests and diagnostics.
    bool ensureAdminEndpointAvailable();
    // Checks and corrects an existing configuration file; false (error state set) when it
    // cannot be used.
    bool checkExistingConfig();

    // The outputs the provider reacts to, one line at a time.
    void detectTunnelFailure(const QString& line);
    void detectListenerAnnouncement(const QString& line);

Q_SIGNALS:
    // The configuration check of a start finished (test and diagnostics hook).
    void configurationReady(bool usable);
    // An answer of the daemon's address query was taken in.
    void statusRefreshed();

private:
    struct ControlCommand
    {
        QStringList arguments;
        std::function<void(bool ok, const QByteArray& output)> done;
    };

    void onProcessStarted();
    void onProcessError(QProcess::ProcessError error);
    void onProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    // The daemon asked to end is gone: report it, then carry out a start that came meanwhile.
    void completeStop();
    void pollOverlayStatus();
    void handleProcessOutput(const QByteArray& bytes);
    void loadNiceness();

    // Configuration (yggdrasiloverlayservice_config.cpp).
    YggdrasilConfigFile configRules() const;
    void prepareConfigThenLaunch();
    // Reads and checks the configuration file (error state set when it cannot be used);
    // corrected receives the text the daemon is to run with.
    bool readExistingConfig(QString* original, QString* corrected);
    void launchWithExistingConfig();
    void generateConfigViaBinary();
    void finishGeneration(const TimedProcess::Result& result);
    void failGeneration();
    bool writePlaceholder();
    bool writeConfig(const QString& contents, QString* errorText);
    void writeConfigThen(const QString& contents, std::function<void(bool written, const QString& errorText)> next);
    void failStart(const QString& message);

    void launchDaemon();

    // Control tool (yggdrasiloverlayservice_control.cpp).
    void runCtlCommand(const QStringList& arguments, std::function<void(bool ok, const QByteArray& output)> done);
    void runNextCtlCommand();
    void queryAddresses();
    void takeSelfAnswer(const QByteArray& payload);
    void enrolPeer(const QString& endpoint);
    void ensureBootstrapPeers();
    void withdrawAddresses();

    QString m_binaryPath;
    QString m_ctlBinaryPath;
    QString m_configPath;
    QString m_adminEndpoint;
    QStringList m_addresses;
    YggdrasilListenerEndpoints m_listeners;
    // The daemon runs from a thread of its own, so its start never stalls this one.
    DaemonLauncher* m_daemon = nullptr;
    QTimer* m_pollTimer = nullptr;
    QTimer* m_startTimer = nullptr;
    QTimer* m_killTimer = nullptr;
    int m_pollIntervalMs = 10000;
    bool m_autoGenerateConfig = true;
    bool m_autoBootstrapPeers = true;
    QStringList m_bootstrapPeers;
    QString m_interfaceName;
    bool m_configGenerated = false;
    QString m_processOutput;
    bool m_tunnelFailureReported = false;
    bool m_bootstrapAttempted = false;
    QByteArray m_lastEmptySelfPayloadHash;
    int m_listenerPortOverride = 0;
    int m_niceness = 0;

    // A start in progress before the daemon runs (configuration generation or launch).
    bool m_launching = false;
    // A stop waits for the daemon to exit; a start meanwhile is carried out after it.
    bool m_stopping = false;
    bool m_startAfterStop = false;
    // Each start has its own number, so late answers of an earlier run are dropped.
    quint64 m_run = 0;
    TimedProcess::Handle m_generator;
    QQueue<ControlCommand> m_ctlQueue;
    TimedProcess::Handle m_ctlRunning;
    bool m_queryInFlight = false;
};
