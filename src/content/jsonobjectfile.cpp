/*
 * Reads and writes one JSON file, reporting failures through a status or a bool plus an optional
 * error text. read() is readBytes() followed by parse(), so a caller that also wants the raw bytes
 * can run the two halves itself. write() only makes the indented text; writeBytes() then creates
 * the folder and hands a batch of one file to DurableFileBatch. Nothing is kept between calls.
 */
#include "content/jsonobjectfile.h"

#include "network/longtextjsonreader.h"
#include "platform/disksync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

#include <algorithm>

JsonObjectFile::ReadStatus JsonObjectFile::readBytes(const QString& path, QByteArray* bytes, QString* errorText)
{
    const QFileInfo info(path);
    // The status alone reports this case; *errorText is not written.
    if (path.isEmpty() || !info.exists()) {
        return ReadStatus::Missing;
    }
    const auto tooLarge = [] { return QStringLiteral("not a regular file of at most %1 bytes").arg(MaximumFileSize); };
    // A folder passes the existence test above and ends here as Unreadable.
    if (!info.isFile() || info.size() > MaximumFileSize) {
        if (errorText) {
            *errorText = tooLarge();
        }
        return ReadStatus::Unreadable;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return ReadStatus::Unreadable;
    }
    // read(n) sets aside n bytes before it reads: asked for the cap, it would map and unmap
    // 256 MiB for every page. One byte beyond the size shows a file that grew past the cap.
    *bytes = file.read(std::min(file.size(), MaximumFileSize) + 1);
    // Only a file already at the cap when its size was taken can arrive here with 268435457 bytes.
    if (bytes->size() > MaximumFileSize) {
        bytes->clear();
        if (errorText) {
            *errorText = tooLarge();
        }
        return ReadStatus::Unreadable;
    }
    return ReadStatus::Ok;
}

JsonObjectFile::ReadStatus JsonObjectFile::read(const QString& path, QJsonObject* object, QString* errorText)
{
    QByteArray bytes;
    const ReadStatus status = readBytes(path, &bytes, errorText);
    return status == ReadStatus::Ok ? parse(bytes, object, errorText) : status;
}

JsonObjectFile::ReadStatus JsonObjectFile::parse(const QByteArray& bytes, QJsonObject* object, QString* errorText)
{
    QJsonParseError parseError;
    // Pages are mostly one long string of HTML, which Qt's own parser reads a byte at a time.
    const QJsonDocument document = LongTextJsonReader::fromJson(bytes, &parseError);
    // Both tests are needed: "[1]" parses without an error and is still not an object.
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        if (errorText) {
            *errorText = parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                      : QStringLiteral("not a JSON object");
        }
        return ReadStatus::NotAnObject;
    }
    *object = document.object();
    return ReadStatus::Ok;
}

bool JsonObjectFile::write(
    const QString& path, const QJsonObject& object, QString* errorText, const DurableFileBatch::StepCheck& check)
{
    return writeBytes(path, QJsonDocument(object).toJson(QJsonDocument::Indented), errorText, check);
}

bool JsonObjectFile::writeBytes(
    const QString& path, const QByteArray& bytes, QString* errorText, const DurableFileBatch::StepCheck& check)
{
    if (path.isEmpty()) {
        if (errorText) {
            *errorText = QStringLiteral("no file name");
        }
        return false;
    }
    if (!DiskSync::makePath(QFileInfo(path).absolutePath(), errorText)) {
        return false;
    }
    QStringList errors;
    // The lambda holds bytes by reference, so it may only run before writeBytes() returns.
    const QList<bool> written
        = DurableFileBatch::write({ { path, [&bytes] { return bytes; } } }, nullptr, &errors, check);
    // value(0) gives false for an empty list, so a batch that reports no result counts as failed.
    if (!written.value(0)) {
        if (errorText) {
            *errorText = errors.join(QLatin1Char(' '));
        }
        return false;
    }
    return true;
}
