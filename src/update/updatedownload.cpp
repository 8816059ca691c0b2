#include "update/updatedownload.h"

QJsonArray UpdateDownload::takeNextIndices(int room, qint64 requestId, qint64 now)
{
    QJsonArray indices;
    if (requestedChunks.size() > MaximumChunksPerRequest / 2) {
        return indices;
    }
    for (int index = 0;
         index < chunkCount() && requestedChunks.size() < MaximumChunksPerRequest && indices.size() < room; ++index) {
        if (receivedChunks.contains(index) || requestedChunks.contains(index)) {
            continue;
        }
        requestedChunks.insert(index, qMakePair(requestId, now));
        indices.append(index);
    }
    return indices;
}
