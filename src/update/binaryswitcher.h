#pragma once

#include <QObject>
#include <QString>

// Moves this installation between its two build tracks. An installation may hold both builds
// side by side under one root ("release" and "debug" folders); switching starts the other
// build's executable once this process has ended (so it never meets this one's single-instance
// lock or port) and quits. Only an executable already present in the installation is started:
// nothing downloaded from a peer reaches it unverified.
class BinarySwitcher : public QObject
{
    Q_OBJECT

public:
    // How long after the switch the application quits.
    static constexpr int QuitDelayMs = 500;

    explicit BinarySwitcher(QObject* parent = nullptr);

    // The root that holds "release" and "debug", or the executable's own folder.
    QString installationRoot() const { return m_installationRoot; }
    QString getDebugBinaryPath() const;
    QString getReleaseBinaryPath() const;
    bool targetBinaryExists(bool debug) const;
    // True when the other build was started and this one is about to quit; otherwise false
    // after switchFailed.
    bool switchBinaryTrack(bool toDebug);

    // Tests point the switcher at an installation of their own.
    void setInstallation(const QString& runningExecutable, const QString& compiledTrack);

Q_SIGNALS:
    void aboutToRestart();
    void switchFailed(const QString& message);

private:
    QString binaryPath(const QString& folder) const;

    QString m_runningExecutable;
    QString m_installationRoot;
    QString m_compiledTrack;
};
