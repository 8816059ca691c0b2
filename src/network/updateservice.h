#pragma once

#include <QObject>
#include <QString>

// What the network manager needs of the update manager, which lives in a library above this
// one: the notifications it relays and the one flag it reads. The update manager derives from
// it; the composition root registers its factory (NetworkServiceFactories), so the network
// library never links the update library.
class UpdateService : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~UpdateService() override;

    // A peer offers a newer version than this node runs.
    virtual bool hasUpdateAvailable() const = 0;
    // Downloads the offered update from the peer that offered it.
    virtual void startUpdate() = 0;
    // Announces this node's version and asks again for unanswered release descriptions.
    virtual void checkForUpdates() = 0;
    // Follows the user's choice whether this node serves its release to peers.
    virtual void enableUpdateSharing(bool enable) = 0;

Q_SIGNALS:
    // Versions in their "major.minor.patch" text form.
    void updateAvailable(const QString& version, const QString& description);
    void updateDownloadProgress(int percentage);
    void updateReadyToInstall(const QString& version);
    void updateInstalled(const QString& version);
    void updateError(const QString& error);
};
