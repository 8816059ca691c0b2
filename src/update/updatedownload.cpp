#include "update/updatedownload.h"

QJsonArray UpdateDownload::takeNextIndices(int room, qint64 requestId, qint64 now)
{
    QJsonArray indices;
    const int unasked = chunkCount() - int(receivedChunks.size()) - int(requestedChunks.size());
    const int batch = qMin(qMin(room, MaximumChunksPerRequest - int(requestedChunks.size())), unasked);
    // A small request costs a round trip and a read on the serving side like a large one, and
    // the serving side limits requests per connection: wait until a good part of a request is
    // free, unless what remains of the file is smaller.
    if (batch <= 0 || batch < qMin(MinimumChunksPerRequest, unasked)) {
        return indices;
    }
    for (int index = 0; index < chunkCount() && indices.size() < batch; ++index) {
        if (receivedChunks.contains(index) || requestedChunks.contains(index)) {
            continue;
        }
        requestedChunks.insert(index, qMakePair(requestId, now));
        indices.append(index);
    }
    return indices;
}
