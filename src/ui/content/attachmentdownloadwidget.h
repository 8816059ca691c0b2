#pragma once

#include "content/pagefilesnotice.h"

#include <QMap>
#include <QPair>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QWidget>

class AttachmentTransferManager;
class QLabel;
class QProgressBar;
class QVBoxLayout;

// A progress row per attachment of one received page, driven by the transfer manager's
// signals; it tells its owner once every expected attachment has ended, well or not. When the
// files are not fetched, or the page is not kept, it says why and what to do.
class AttachmentDownloadWidget : public QWidget
{
    Q_OBJECT

public:
    struct ProgressRow
    {
        QWidget* container = nullptr;
        QLabel* nameLabel = nullptr;
        QProgressBar* progressBar = nullptr;
        QLabel* statusLabel = nullptr;
    };

    explicit AttachmentDownloadWidget(QWidget* parent = nullptr);

    // (file id, file name) pairs; one row each.
    void setExpectedAttachments(const QList<QPair<QString, QString>>& attachments);
    void setPageId(const QString& pageId);
    void setTransferManager(AttachmentTransferManager* manager);
    void updateVisibility();

    // "1023 B", "1 KB", "1.0 MB".
    static QString formatBytes(qint64 bytes);
    ProgressRow row(const QString& fileId) const { return m_rows.value(fileId); }
    QString headline() const;
    // Empty while the files come as usual.
    QString explanation() const;

Q_SIGNALS:
    void videoReady(const QString& fileId, const QString& filePath);
    void allComplete();

public Q_SLOTS:
    void onAttachmentProgress(
        const QString& pageId, const QString& fileId, int percent, qint64 bytesReceived, qint64 totalBytes);
    void onAttachmentComplete(const QString& pageId, const QString& fileId, const QString& filePath);
    void onAttachmentPlayable(const QString& pageId, const QString& fileId, const QString& filePath);
    void onAttachmentError(const QString& pageId, const QString& fileId, const QString& error);
    // The page's files notice changed: the headline, the explanation and the rows of files
    // that are not fetched say what became of them.
    void onFilesNoticeChanged(const QString& pageId);

private:
    void showNotice(const PageFilesNotice& notice);
    void addRow(const QString& fileId, const QString& fileName);
    // Counts a file's end once, however many signals report it.
    void markFinished(const QString& fileId);

    QString m_pageId;
    QVBoxLayout* m_layout = nullptr;
    QLabel* m_headline = nullptr;
    QLabel* m_explanation = nullptr;
    QMap<QString, ProgressRow> m_rows;
    QSet<QString> m_finished;
    int m_expectedCount = 0;
    bool m_allCompleteSent = false;
    QPointer<AttachmentTransferManager> m_transferManager;
};
