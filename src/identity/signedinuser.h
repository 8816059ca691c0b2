#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

class GlobalIdentityManager;

// Who is signed in on this node, as every per-user service and window sees it. Every way in
// and out passes the identity manager (a typed login, a remembered one at start, a
// registration, an unlocked founder key, a sign-out); this follows it from the moment it is
// attached, so a sign-in that happened before (the remembered user, signed in while the
// manager started) counts as well, and it says once per change of user who it now is.
class SignedInUser : public QObject
{
    Q_OBJECT

public:
    explicit SignedInUser(QObject* parent = nullptr);

    // Follows the manager from now on and takes over whoever it has signed in already.
    void attach(GlobalIdentityManager* identityManager);

    // The signed-in account's user id; empty while nobody is signed in.
    QString userId() const { return m_userId; }

Q_SIGNALS:
    // Another user is signed in now (empty: nobody); previousUserId is who was before.
    void changed(const QString& userId, const QString& previousUserId);

private:
    void follow();

    QPointer<GlobalIdentityManager> m_identityManager;
    QString m_userId;
};
