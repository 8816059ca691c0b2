#pragma once

#include "update/updatedownload.h"
#include "update/updatepackage.h"

#include <QJsonArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

// Fetches the executable of this installation's other build track (release or debug) from a
// peer that serves it. The node presents itself under that track for a while so that such peers
// find it, then asks the first peer that announced itself as an update source of the track for
// its release description. That description must pass the update manager's checks (signed with
// the release key, exactly the version the peer announced); the executable's entry in it says
// what the file must hash to. The file is fetched in chunks into a private part file, and only
// once the whole file matches the signed digest is it made executable and moved to the target.
// Every failure, a refused description, and a peer that stops answering end the download and
// give the normal track back.
class BinaryTrackDownload : public QObject
{
    Q_OBJECT

public:
    static constexpr int DiscoveryWaitMs = 60000;
    // How long a step (the description, then each chunk) may take before the peer is asked
    // once more; a second silence of this length ends the download.
    static constexpr int StepTimeoutMs = 30000;
    // Complete fetches of the file after the first whose digest did not match.
    static constexpr int MaximumRefetches = 2;

    // What the download needs of the update manager and the network layer.
    struct Network
    {
        std::function<void(const QString& track)> presentAs; // the temporary build track
        std::function<void()> restoreTrack;
        // Connected peers that announced themselves as update sources of track, first seen first.
        std::function<QStringList(const QString& track)> sourcesOf;
        std::function<void(const QString& peer)> requestManifest;
        std::function<void(const QString& peer, const QString& filename, qint64 requestId, const QJsonArray& indices)>
            requestChunks;
    };

    BinaryTrackDownload(Network network, QObject* parent);
    ~BinaryTrackDownload() override;

    bool isActive() const { return m_active; }
    QString sourcePeer() const { return m_peer; }
    // Tests shorten the waits.
    void setTimings(int discoveryWaitMs, int stepTimeoutMs);

    // Fetches the debug build's executable (debug true) or the release build's into targetPath;
    // the file looked for in the peer's release is the one named like the target.
    void start(bool debug, const QString& targetPath);
    void cancel();
    // The release description of peer, checked by the update manager.
    void takeManifest(const QString& peer, const UpdatePackage& package);
    // The update manager refused peer's release description.
    void manifestRefused(const QString& peer, const QString& reason);
    // Whether a chunk from peer for filename belongs to this download.
    bool expects(const QString& peer, const QString& filename) const;
    // Empty text when the chunk was taken, else why it was refused.
    QString takeChunk(int index, qint64 requestId, const QByteArray& data);

Q_SIGNALS:
    void started(const QString& track);
    void progress(int percentage, qint64 bytesReceived, qint64 bytesTotal);
    void completed(bool success, const QString& binaryPath);
    void failed(const QString& error);

private:
    void selectPeer();
    void onStepTimeout();
    void requestMore();
    void finish();
    void fail(const QString& error);
    bool restartFile();
    QString partPath() const;

    Network m_network;
    QTimer m_discoveryTimer;
    QTimer m_stepTimer;
    int m_stepTimeoutMs = StepTimeoutMs;
    int m_silentSteps = 0;
    bool m_active = false;
    QString m_track;
    QString m_targetPath;
    QString m_fileName;
    QString m_peer;
    UpdateDownload m_download;
    qint64 m_nextRequestId = 1;
};
