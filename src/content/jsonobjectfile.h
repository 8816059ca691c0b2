#pragma once

#include "platform/durablefilebatch.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// One JSON object in one file, as the page store keeps every page, profile and backup.
// Writes go through a temporary file that replaces the old one only once it is complete,
// so a crash or a full disk leaves the old file or the new one, never half of either; the
// files are the user's own (mode 0600). A write is reported done only once the content, the
// rename and the names of any folders it created are on the disk: a page the user was told
// is saved must still be there after a power loss.
class JsonObjectFile
{
public:
    JsonObjectFile() = delete;

    enum class ReadStatus {
        Ok,
        Missing, // no file at the path (or an empty path)
        Unreadable, // it exists but cannot be read, or is larger than any page could be
        NotAnObject // it was read but holds no JSON object
    };

    // Files the store never writes beyond this; a larger one is not read into memory.
    static constexpr qint64 MaximumFileSize = 256LL * 1024 * 1024;

    // *object is set only on Ok; *errorText says why not otherwise.
    static ReadStatus read(const QString& path, QJsonObject* object, QString* errorText = nullptr);
    // The file's bytes as they are, within the same bounds; NotAnObject is never returned.
    static ReadStatus readBytes(const QString& path, QByteArray* bytes, QString* errorText = nullptr);
    // The object of bytes read by readBytes(): Ok or NotAnObject, as read() gives them.
    static ReadStatus parse(const QByteArray& bytes, QJsonObject* object, QString* errorText = nullptr);
    // Writes the indented form (four spaces a level, a line break at the end), creating the
    // folder when needed. False with *errorText when the write is not known to be durable:
    // the old file is then whole, or (when only the folder's flush failed) the new one is.
    // check lets tests make a step fail as a disk error would.
    static bool write(const QString& path, const QJsonObject& object, QString* errorText = nullptr,
        const DurableFileBatch::StepCheck& check = {});
    // The same for bytes already made (a compact array, say).
    static bool writeBytes(const QString& path, const QByteArray& bytes, QString* errorText = nullptr,
        const DurableFileBatch::StepCheck& check = {});
};
