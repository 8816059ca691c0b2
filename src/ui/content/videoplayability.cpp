/*
 * Answers whether a video file can be played, as an empty string for yes or a sentence saying why
 * not. The checks run from the file itself, through the media back end, to the file's container
 * format, and the first failure ends them. The back end's answer is worked out once and shared by
 * later calls, while the file is looked at anew each time.
 */
#include "ui/content/videoplayability.h"

#include "streaming/mediabackend.h"

#include <QFileInfo>
#include <QHash>
#include <QMediaFormat>
#include <QMimeDatabase>

namespace {

// The container formats Qt Multimedia knows, by the MIME type the file's bytes and name give.
QMediaFormat::FileFormat containerOf(const QString& mimeType)
{
    // Several MIME names can lead to one container. A type missing here, such as video/mpeg, comes
    // out as UnspecifiedFormat, which problem() reports as not decodable.
    static const QHash<QString, QMediaFormat::FileFormat> formats {
        { QStringLiteral("video/mp4"), QMediaFormat::MPEG4 },
        { QStringLiteral("video/x-m4v"), QMediaFormat::MPEG4 },
        { QStringLiteral("video/quicktime"), QMediaFormat::QuickTime },
        { QStringLiteral("video/webm"), QMediaFormat::WebM },
        { QStringLiteral("video/x-matroska"), QMediaFormat::Matroska },
        { QStringLiteral("video/ogg"), QMediaFormat::Ogg },
        { QStringLiteral("application/ogg"), QMediaFormat::Ogg },
        { QStringLiteral("video/x-theora+ogg"), QMediaFormat::Ogg },
        { QStringLiteral("video/x-msvideo"), QMediaFormat::AVI },
        { QStringLiteral("video/x-ms-wmv"), QMediaFormat::WMV },
        { QStringLiteral("video/x-ms-asf"), QMediaFormat::WMV },
    };
    return formats.value(mimeType, QMediaFormat::UnspecifiedFormat);
}

QString findBackendProblem()
{
    // This must come before the first QMediaFormat: returning here keeps Qt Multimedia from being
    // asked while no back end can be loaded.
    const QString plugin = MediaBackend::problem();
    if (!plugin.isEmpty()) {
        return plugin;
    }
    // Safe now: Qt Multimedia finds the back end it loads.
    QMediaFormat formats;
    if (formats.supportedFileFormats(QMediaFormat::Decode).isEmpty()
        || formats.supportedVideoCodecs(QMediaFormat::Decode).isEmpty()) {
        return QStringLiteral("The media back end of this computer has no video decoders installed.");
    }
    return QString();
}

} // namespace

QString VideoPlayability::backendProblem()
{
    // A local static is set on the first call only, so decoders installed later count after a
    // restart of the program.
    static const QString problem = findBackendProblem();
    return problem;
}

QString VideoPlayability::problem(const QString& filePath)
{
    const QFileInfo file(filePath);
    if (!file.isFile()) {
        return QStringLiteral("The video file is not on this computer.");
    }
    const QString backend = backendProblem();
    if (!backend.isEmpty()) {
        return backend;
    }
    // The type is found from name and content together. Only the container is compared, not the
    // codecs inside, so a file that passes can still fail in the player, and VideoPlayerWidget
    // handles such late errors.
    const QString mimeType = QMimeDatabase().mimeTypeForFile(file).name();
    const QMediaFormat::FileFormat container = containerOf(mimeType);
    if (container == QMediaFormat::UnspecifiedFormat
        || !QMediaFormat().supportedFileFormats(QMediaFormat::Decode).contains(container)) {
        return QStringLiteral("Videos of this kind (%1) cannot be decoded on this computer.").arg(mimeType);
    }
    return QString();
}
