#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QTimer>

class AccountPrompts;
class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;
class QTableWidget;
class QVBoxLayout;
class QWidget;

// The non-modal window in which the user watches a self-update download: a row per file with
// its size, progress, speed and remaining time, an overall line with the file count, percentage
// and bytes, the overall speed and remaining time, and buttons to cancel (after a question),
// pause or resume, continue in the background and close. It knows nothing of the update
// manager: it is driven through the operations below and reports the user's wishes as signals.
// Speeds are sampled every half second rather than on every report.
class UpdateDownloadWindow : public QDialog
{
    Q_OBJECT

public:
    static constexpr int RefreshIntervalMs = 500;

    explicit UpdateDownloadWindow(QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);
    ~UpdateDownloadWindow() override;

    // A file not listed yet gets a row; a listed one is ignored.
    void addFile(const QString& filename, qint64 size);
    // speedKBps is the sender's figure (the window measures its own); etaSeconds its estimate.
    void updateFileProgress(
        const QString& filename, qint64 bytesReceived, qint64 bytesTotal, double speedKBps, int etaSeconds);
    void setFileComplete(const QString& filename, bool success);
    void setTotalFiles(int count);
    void setOverallStatus(const QString& text);
    void setComplete(bool success, const QString& message);

    static QString formatBytes(qint64 bytes);
    static QString formatSpeed(double bytesPerSecond);
    static QString formatTime(int seconds);

    QTableWidget* fileTable() const { return m_fileTable; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* overallProgressLabel() const { return m_overallProgressLabel; }
    QProgressBar* overallProgress() const { return m_overallProgressBar; }
    QLabel* speedLabel() const { return m_speedLabel; }
    QLabel* etaLabel() const { return m_etaLabel; }
    QPushButton* pauseButton() const { return m_pauseButton; }
    QPushButton* cancelButton() const { return m_cancelButton; }
    QPushButton* backgroundButton() const { return m_backgroundButton; }
    QPushButton* closeButton() const { return m_closeButton; }
    bool isPaused() const { return m_isPaused; }

Q_SIGNALS:
    void cancelRequested();
    void pauseRequested();
    void resumeRequested();
    void backgroundRequested();

private Q_SLOTS:
    void updateSpeeds();
    void onCancelClicked();
    void onPauseClicked();
    void onBackgroundClicked();

private:
    struct FileDownloadInfo
    {
        QString filename;
        qint64 totalSize = 0;
        qint64 downloadedBytes = 0;
        bool completed = false;
        bool success = false;
        QElapsedTimer timer;
        qint64 lastBytes = 0;
        double speed = 0;
        int eta = 0;
        int row = 0;
    };

    void setupUI();
    void updateOverallProgress();
    // Milliseconds the download has been running, paused time left out.
    qint64 activeMilliseconds() const;

    AccountPrompts* m_prompts = nullptr;
    QVBoxLayout* m_mainLayout = nullptr;
    QLabel* m_statusLabel = nullptr;
    QWidget* m_progressWidget = nullptr;
    QLabel* m_overallProgressLabel = nullptr;
    QProgressBar* m_overallProgressBar = nullptr;
    QLabel* m_speedLabel = nullptr;
    QLabel* m_etaLabel = nullptr;
    QLabel* m_filesLabel = nullptr;
    QTableWidget* m_fileTable = nullptr;
    QWidget* m_buttonWidget = nullptr;
    QPushButton* m_cancelButton = nullptr;
    QPushButton* m_pauseButton = nullptr;
    QPushButton* m_backgroundButton = nullptr;
    QPushButton* m_closeButton = nullptr;

    QHash<QString, FileDownloadInfo> m_files;
    int m_totalFiles = 0;
    int m_completedFiles = 0;
    qint64 m_totalBytes = 0;
    qint64 m_downloadedBytes = 0;
    QElapsedTimer m_startTime; // runs while the download is not paused
    qint64 m_activeBeforePause = 0; // running time before the last pause
    double m_overallSpeed = 0;
    int m_remainingSeconds = 0;
    bool m_isPaused = false;
    QTimer m_speedTimer;
};
