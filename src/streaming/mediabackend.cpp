/*
 * Scans the application's plugin folders for Qt Multimedia back ends and tries to load the one the
 * environment selects, turning the outcome into a sentence or an empty string. findProblem() reads
 * the variable, installedBackends() scans and loads, and problem() keeps the first answer.
 * preferBundled() writes the same variable, so it has to run before the first problem() call,
 * whose kept answer would not follow a later change.
 */
#include "streaming/mediabackend.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QPluginLoader>

namespace {

const char* const s_backendVariable = "QT_MEDIA_BACKEND";

// The keys of the media back end plugins Qt would find; the wanted one (any, when empty) only
// where its library loads.
QStringList installedBackends(const QString& wanted, bool* wantedLoads)
{
    // Keys are collected from every matching plugin, loaded or not, so that the error sentence can
    // list what is installed.
    QStringList keys;
    *wantedLoads = false;
    for (const QString& path : QCoreApplication::libraryPaths()) {
        const QDir folder(path + QStringLiteral("/multimedia"));
        for (const QFileInfo& file : folder.entryInfoList(QDir::Files)) {
            QPluginLoader loader(file.absoluteFilePath());
            const QJsonObject meta = loader.metaData();
            const QString iid = meta.value(QStringLiteral("IID")).toString();
            // The metadata is read without loading the library, so files of another kind, or with
            // no metadata at all, are passed over cheaply.
            if (!iid.contains(QLatin1String("QPlatformMediaPlugin"), Qt::CaseInsensitive)) {
                continue;
            }
            const QJsonArray names = meta.value(QStringLiteral("MetaData")).toObject().value(QStringLiteral("Keys")).toArray();
            bool isWanted = false;
            // With no wanted name, a plugin that lists at least one key counts; once one has
            // loaded, the later ones are only listed.
            for (const QJsonValue& name : names) {
                keys.append(name.toString());
                isWanted = isWanted || wanted.isEmpty() || name.toString() == wanted;
            }
            // Loading is what Qt does next; a library that cannot load (a decoder library
            // missing) would end the process there.
            if (isWanted && !*wantedLoads) {
                *wantedLoads = loader.load();
                if (!*wantedLoads) {
                    qWarning().noquote() << "[MediaBackend] Media plugin not usable:" << file.fileName()
                                         << loader.errorString();
                }
            }
        }
    }
    return keys;
}

QString findProblem()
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
    return QString();
}

} // namespace

QString MediaBackend::problem()
{
    static const QString problem = findProblem();
    return problem;
}

void MediaBackend::preferBundled()
{
    if (!qEnvironmentVariableIsSet(s_backendVariable)) {
        qputenv(s_backendVariable, "ffmpeg");
    }
}
