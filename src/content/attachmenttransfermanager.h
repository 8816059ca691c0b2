#pragma once

#include <QObject>
#include <QPointer>

class NetworkManager;
class PageAttachmentManager;
class QTimer;

// Moves page attachments between nodes in chunks: it asks the page's owner for the files a
// received page announces and serves the files of this node's pages to peers that ask.
// The network manager reaches the attachment store through it, to list and register the
// attachments of the pages it serves.
class AttachmentTransferManager : public QObject
{
    Q_OBJECT

public:
    static constexpr int StallIntervalMs = 15000;

    explicit AttachmentTransferManager(QObject* parent = nullptr);
    ~AttachmentTransferManager() override;

    // Neither is owned; both may be set in any order, and again.
    void setNetworkManager(NetworkManager* networkManager);
    void setAttachmentManager(PageAttachmentManager* attachmentManager);
    NetworkManager* networkManager() const;
    // The store set with setAttachmentManager, or null (also once the store is gone).
    PageAttachmentManager* attachmentManager() const;

private:
    NetworkManager* m_networkManager = nullptr;
    QPointer<PageAttachmentManager> m_attachmentManager;
    // Re-asks for chunks that did not come; runs only while downloads are under way.
    QTimer* m_stallTimer = nullptr;
};
