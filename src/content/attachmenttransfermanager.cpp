#include "content/attachmenttransfermanager.h"

#include "content/pageattachmentmanager.h"

#include <QTimer>

AttachmentTransferManager::AttachmentTransferManager(QObject* parent)
    : QObject(parent)
    , m_stallTimer(new QTimer(this))
{
    m_stallTimer->setInterval(StallIntervalMs);
    m_stallTimer->setSingleShot(false);
}

AttachmentTransferManager::~AttachmentTransferManager()
{
    m_stallTimer->stop();
}

void AttachmentTransferManager::setNetworkManager(NetworkManager* networkManager)
{
    m_networkManager = networkManager;
}

void AttachmentTransferManager::setAttachmentManager(PageAttachmentManager* attachmentManager)
{
    m_attachmentManager = attachmentManager;
}

NetworkManager* AttachmentTransferManager::networkManager() const
{
    return m_networkManager;
}

PageAttachmentManager* AttachmentTransferManager::attachmentManager() const
{
    return m_attachmentManager.data();
}
