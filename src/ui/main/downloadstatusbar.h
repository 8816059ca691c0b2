#pragma once

#include <QString>
#include <QWidget>

class AttachmentTransferManager;
class QLabel;
class QObject;
class QProgressBar;

// The permanent status-bar section that follows the peer-to-peer download of an update: which
// file, how far, how many files are done. Hidden while no download runs; a final result stays
// five seconds.
class DownloadStatusBar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int ResultVisibleMs = 5000;

    explicit DownloadStatusBar(QWidget* parent = nullptr);

    // Follows the update manager's download signals, when it has them.
    void connectTo(QObject* updateManager);
    // Follows the downloads of page attachments instead: shown while any is under way, with
    // what all of them have on disk (a download resumed after a restart counts what it had).
    void followAttachmentTransfers(AttachmentTransferManager* transfers);

    // Binary multiples: "1023 B", "1.0 KB", "1.00 MB", "1.00 GB".
    static QString formatSize(qint64 bytes);
    static int percentOf(qint64 received, qint64 total);

    void updateDownloadProgress(
        const QString& fileName, qint64 receivedBytes, qint64 totalBytes, int completedFiles, int totalFiles);
    void showDownloadStatus(const QString& text);
    void hideDownloadStatus();

    QString statusText() const;
    int progressValue() const;
    int completedFiles() const { return m_completedDownloadFiles; }
    int totalFiles() const { return m_totalDownloadFiles; }

public Q_SLOTS:
    void onDownloadStarted(int fileCount, qint64 totalBytes);
    void onFileDownloadProgress(const QString& fileName, qint64 receivedBytes, qint64 totalBytes,
        double speedKBps, int remainingSeconds);
    void onFileDownloadComplete(const QString& fileName, bool success);
    void onUpdateComplete(const QString& message);
    void onUpdateError(const QString& message);
    // A newer release was found: the bar says so until a download begins.
    void onUpdateAvailable(const QString& version);

private:
    void hideLater();
    void showAttachmentTransfers(const AttachmentTransferManager* transfers);

    QLabel* m_downloadStatusLabel = nullptr;
    QProgressBar* m_downloadProgressBar = nullptr;
    int m_completedDownloadFiles = 0;
    int m_totalDownloadFiles = 0;
};
