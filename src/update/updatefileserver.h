#pragma once

#include "update/filemanifest.h"

#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QObject>
#include <QString>

#include <functional>

// Serves the files of this node's signed release to peers. Only files listed in that release's
// manifest are served, and only while their bytes on disk still hash to the listed digest;
// chunks are read and checked off the GUI thread. A file is hashed once for all the requests
// that arrive while its check runs: they wait for that check and are then read. Requests are
// limited per connection: at most MaximumChunksPerRequest indices each, RequestsPerWindow
// requests per window and a few reads in flight; anything beyond is refused and counted against
// the connection.
class UpdateFileServer : public QObject
{
    Q_OBJECT

public:
    static constexpr int MaximumChunksPerRequest = 50;
    static constexpr int RequestsPerWindow = 600;
    static constexpr qint64 WindowMs = 10000;
    // Enough for a downloader's files in flight at once; beyond that requests are dropped (the
    // downloader asks again), which bounds the work one connection can cause.
    static constexpr int MaximumReadsInFlight = 12;

    struct Chunk
    {
        int index = 0;
        qint64 size = 0;
        QByteArray base64; // the chunk's bytes as a "file_response" carries them
    };
    // Called on the GUI thread with the chunks read for one request.
    using Reply = std::function<void(const QString& filename, qint64 requestId, const QList<Chunk>& chunks)>;

    UpdateFileServer(const QString& applicationDirectory, QObject* parent);
    ~UpdateFileServer() override;

    // The compact JSON text of the "file_response" that carries chunk from senderId to
    // targetPeerId: the Base64 goes into the text as it is, never widened to UTF-16 and back.
    static QByteArray responseText(const QString& senderId, const QString& targetPeerId,
        const QString& filename, qint64 requestId, const Chunk& chunk);

    // The signed release's files; an empty list serves nothing.
    void setServedFiles(const QList<FileManifest>& files);

    // Empty text when the request is accepted (the reply comes later), else why it was refused;
    // hostile says whether the refusal counts against the connection.
    QString handleRequest(const QString& connection, const QString& filename, qint64 requestId,
        const QJsonArray& chunkIndices, const Reply& reply, bool* hostile);

    // How many times a served file has been hashed whole so far (diagnostics).
    int wholeFileChecks() const { return m_wholeFileChecks; }

private:
    // One accepted request, waiting for its file's check or being read.
    struct PendingRead
    {
        QString connection;
        FileManifest file;
        qint64 requestId = 0;
        QList<int> indices;
        Reply reply;
    };
    using Stamp = QPair<qint64, qint64>; // size and modification time
    // The check of one file that runs, with the requests waiting for it.
    struct RunningCheck
    {
        Stamp stamp;
        QList<PendingRead> waiting;
    };

    QString pathOf(const QString& filename) const;
    Stamp stampOf(const QString& filename) const;
    void startCheck(const FileManifest& file, const Stamp& stamp);
    void onChecked(const FileManifest& file, const Stamp& stamp, bool intact);
    void startRead(const PendingRead& read);
    void dropRead(const PendingRead& read);

    QString m_root;
    QHash<QString, FileManifest> m_files;
    // Digest checks done, by file name: size and modification time they held for.
    QHash<QString, Stamp> m_verified;
    QHash<QString, RunningCheck> m_checks; // by file name
    int m_wholeFileChecks = 0;
    QHash<QString, QPair<qint64, int>> m_windows; // connection -> (window start, requests)
    QHash<QString, int> m_readsInFlight;
};
