#include "ui/content/videoplayability.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMediaFormat>
#include <QMimeDatabase>
#include <QPluginLoader>

namespace {

const char* const s_backendVariable = "QT_MEDIA_BACKEND";

// The container formats Qt Multimedia knows, by the MIME type the file's bytes and name give.
QMediaFormat::FileFormat containerOf(const QString& mimeType)
{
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

// The keys of the media back end plugins Qt would find; the wanted one (any, when empty) only
// where its library loads.
QStringList installedBackends(const QString& wanted, bool* wantedLoads)
{
    QStringList keys;
    *wantedLoads = false;
    for (const QString& path : QCoreApplication::libraryPaths()) {
        const QDir folder(path + QStringLiteral("/multimedia"));
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files)) {
            QPluginLoader loader(file.absoluteFilePath());
            const QJsonObject meta = loader.metaData();
            const QString iid = meta.value(QStringLiteral("IID")).toString();
            if (!iid.contains(QLatin1String("QPlatformMediaPlugin"), Qt::CaseInsensitive)) {
                continue;
            }
            const QJsonArray names = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
            bool isWanted = false;
            for (const QJsonValue& name : names) {
                keys.append(name.toString());
                isWanted = isWanted || wanted.isEmpty() || name.toString() == wanted;
            }
            // Loading is what Qt does next; a library that cannot load (a decoder library
            // missing) would end the process there.
            if (isWanted && !*wantedLoads) {
                *wantedLoads = loader.load();
                if (!*wantedLoads) {
                    qWarning().noquote() << "[VideoPlayability] Media plugin not usable:" << file.fileName()
                                         << loader.errorString();
                }
            }
        }
    }
    return keys;
}

QString findBackendProblem()
{
    const QString wanted = qEnvironmentVariable(s_backendVariable);
    bool wantedLoads = false;
    const QStringList installed = installedBackends(wanted, &wantedLoads);
    if (installed.isEmpty()) {
        return QStringLiteral("No media playback plugin of Qt Multimedia is installed on this computer.");
    }
    if (!wantedLoads) {
        return QStringLiteral("The media back end \"%1\" cannot be used on this computer; installed are: %2.")
            .arg(wanted.isEmpty() ? QStringLiteral("default") : wanted, installed.join(QStringLiteral(", ")));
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

void VideoPlayability::preferBundledBackend()
{
    if (!qEnvironmentVariableIsSet(s_backendVariable)) {
        qputenv(s_backendVariable, "ffmpeg");
    }
}

QString VideoPlayability::backendProblem()
{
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
    const QString mimeType = QMimeDatabase().mimeTypeForFile(file).name();
    const QMediaFormat::FileFormat container = containerOf(mimeType);
    if (container == QMediaFormat::UnspecifiedFormat
        || !QMediaFormat().supportedFileFormats(QMediaFormat::Decode).contains(container)) {
        return QStringLiteral("Videos of this kind (%1) cannot be decoded on this computer.").arg(mimeType);
    }
    return QString();
}
