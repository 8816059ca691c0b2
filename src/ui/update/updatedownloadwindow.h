#pragma once

#include <QDialog>
#include <QHash>
#include <QString>

class AccountPrompts;
class QLabel;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// Shows the files of an update as they arrive: one row per file with its progress, speed and
// remaining time, an overall bar and status line, and the buttons that pause, resume or cancel
// the download (cancelling asks first) or send the window to the background.
class UpdateDownloadWindow : public QDialog
{
    Q_OBJECT

public:
    explicit UpdateDownloadWindow(QWidget* parent = nullptr, AccountPrompts* prompts = nullptr);

    void setTotalFiles(int count);
    // Ignored for a file already listed.
    void addFile(const QString& name, qint64 size);
    // Adds the row when it is missing. speed in KiB/s, eta in seconds.
    void updateFileProgress(const QString& name, qint64 received, qint64 total, double speed, int eta);
    void setFileComplete(const QString& name, bool success);
    void setOverallStatus(const QString& status);
    void setComplete(bool success, const QString& message);

    QTreeWidget* fileList() const { return m_files; }
    QLabel* statusLabel() const { return m_status; }
    QProgressBar* overallProgress() const { return m_overall; }
    QPushButton* pauseButton() const { return m_pause; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* backgroundButton() const { return m_background; }
    bool isPaused() const { return m_paused; }

Q_SIGNALS:
    void cancelRequested();
    void pauseRequested();
    void resumeRequested();
    void backgroundRequested();

private:
    struct FileRow
    {
        QTreeWidgetItem* item = nullptr;
        QProgressBar* bar = nullptr;
        qint64 received = 0;
        qint64 total = 0;
        bool finished = false;
    };

    FileRow& rowFor(const QString& name, qint64 size);
    void updateOverall();
    void onPauseClicked();
    void onCancelClicked();

    AccountPrompts* m_prompts = nullptr;
    QTreeWidget* m_files = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_overall = nullptr;
    QPushButton* m_pause = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_background = nullptr;
    QPushButton* m_close = nullptr;
    QHash<QString, FileRow> m_rows;
    int m_totalFiles = 0;
    bool m_paused = false;
    bool m_finished = false;
};
