#include "identity/signedinuser.h"

#include "identity/globalidentitymanager.h"

#include <QDebug>

SignedInUser::SignedInUser(QObject* parent)
    : QObject(parent)
{ }

void SignedInUser::attach(GlobalIdentityManager* identityManager)
{
    if (m_identityManager) {
        disconnect(m_identityManager, nullptr, this, nullptr);
    }
    m_identityManager = identityManager;
    if (identityManager) {
        connect(identityManager, &GlobalIdentityManager::identityChanged, this, &SignedInUser::follow);
        connect(identityManager, &GlobalIdentityManager::signedOut, this, &SignedInUser::follow);
    }
    follow();
}

void SignedInUser::follow()
{
    QString userId;
    if (m_identityManager && m_identityManager->hasValidIdentity()) {
        userId = m_identityManager->getCurrentIdentity().userId;
    }
    if (userId == m_userId) {
        return;
    }
    const QString previous = m_userId;
    m_userId = userId;
    qInfo().noquote() << "[SignedInUser]" << (userId.isEmpty() ? QStringLiteral("Signed out") : QStringLiteral("Signed in:"))
                      << userId;
    Q_EMIT changed(m_userId, previous);
}
