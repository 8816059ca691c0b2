/*
 * Runs the start-up stages in enum order from a single-shot timer: each timeout does one stage,
 * reports it and arms the timer for the next. The stage counter is negative before the start; once
 * it reaches the stage count, the next timeout announces readiness and leaves the timer stopped.
 * Two stages do work on the data directory, the others only supply their text.
 */
#include "app/startupcontroller.h"

#include <QDebug>
#include <QDir>
#include <QStandardPaths>

StartupController::StartupController(QObject* parent)
    : QObject(parent)
    , m_dataDirectory(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation))
{
    m_stageTimer.setSingleShot(true);
    m_stageTimer.setInterval(DefaultStageIntervalMs);
    connect(&m_stageTimer, &QTimer::timeout, this, &StartupController::runNextStage);
}

void StartupController::setDataDirectory(const QString& directory)
{
    m_dataDirectory = directory;
}

void StartupController::setStageInterval(int milliseconds)
{
    m_stageTimer.setInterval(qMax(0, milliseconds));
}

void StartupController::start()
{
    if (m_nextStage >= 0) {
        return;
    }
    m_nextStage = FirstRunCheck;
    qInfo().noquote() << "[Startup] Starting up";
    m_stageTimer.start();
}

void StartupController::runNextStage()
{
    if (m_nextStage >= StageCount) {
        m_finished = true;
        qInfo().noquote() << "[Startup] Ready for authentication";
        Q_EMIT stageChanged(StageCount, tr("Ready"), 100);
        Q_EMIT readyForAuthentication();
        return;
    }
    const auto stage = static_cast<Stage>(m_nextStage);
    const QString text = runStage(stage);
    // The timer is armed again only after the signal, so directly connected slots finish before
    // the next stage can begin.
    ++m_nextStage;
    // Counts the stages before this one: of five, FirstRunCheck reports 0, Storage 20 and Finalise
    // 80.
    Q_EMIT stageChanged(stage, text, stage * 100 / StageCount);
    m_stageTimer.start();
}

QString StartupController::runStage(Stage stage)
{
    switch (stage) {
    case FirstRunCheck:
        // Has to look before the storage stage creates the directory, which would hide a first
        // run. An empty path counts as one too.
        m_firstRun = m_dataDirectory.isEmpty() || !QDir(m_dataDirectory).exists();
        qInfo().noquote() << "[Startup] First run:" << (m_firstRun ? "yes" : "no");
        return m_firstRun ? tr("Welcome to ZirovaNet, setting up for the first time...")
                          : tr("Checking installation...");
    case Storage:
        m_storageReady = !m_dataDirectory.isEmpty() && QDir().mkpath(m_dataDirectory);
        if (!m_storageReady) {
            // Not fatal here: the ledger reports its own failure to open its database.
            qWarning().noquote() << "[Startup] Cannot create the data directory:" << m_dataDirectory;
            return tr("Storage is not writable");
        }
        return tr("Preparing storage...");
    case Synchronisation:
        return tr("Preparing synchronisation...");
    case Network:
        return tr("Starting network...");
    case Finalise:
        return tr("Finalising...");
    case StageCount:
        break;
    }
    return QString();
}
