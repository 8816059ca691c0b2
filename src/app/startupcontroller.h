#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

// Walks the splash screen through the start-up stages, one stage per turn of the event loop so
// the GUI thread stays responsive, and announces when the user can be asked to log in. A stage
// moves on as soon as its work is done: the stages give the order, not a delay. The heavy
// start-up work (ledger, network) reports on its own; nothing here waits for it.
class StartupController : public QObject
{
    Q_OBJECT

public:
    enum Stage { FirstRunCheck, Storage, Synchronisation, Network, Finalise, StageCount };
    Q_ENUM(Stage)

    static constexpr int DefaultStageIntervalMs = 0;

    explicit StartupController(QObject* parent = nullptr);

    // The folder whose absence marks the first start on this account; created by the storage
    // stage. Defaults to the application's data location.
    void setDataDirectory(const QString& directory);
    QString dataDirectory() const { return m_dataDirectory; }
    void setStageInterval(int milliseconds);

    // Starts the stages once; later calls do nothing.
    void start();

    bool isRunning() const { return m_nextStage >= 0 && !m_finished; }
    bool isFinished() const { return m_finished; }
    // Known once the first-run check has run.
    bool isFirstRun() const { return m_firstRun; }
    bool storageReady() const { return m_storageReady; }

Q_SIGNALS:
    // stage is a Stage value, or StageCount with 100 percent when all are done.
    void stageChanged(int stage, const QString& text, int percent);
    void readyForAuthentication();

private:
    void runNextStage();
    QString runStage(Stage stage);

    QString m_dataDirectory;
    QTimer m_stageTimer;
    int m_nextStage = -1;
    bool m_finished = false;
    bool m_firstRun = false;
    bool m_storageReady = false;
};
