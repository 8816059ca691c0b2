#include "platform/privatefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

bool PrivateFile::write(const QString& path, const QByteArray& data, QString* errorText)
{
    return write(path, [&data](QIODevice& file) { return file.write(data) == data.size(); }, errorText);
}

bool PrivateFile::write(
    const QString& path, const std::function<bool(QIODevice& file)>& writeContent, QString* errorText)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(folder)) {
        if (errorText) {
            *errorText = QStringLiteral("cannot create folder ") + folder;
        }
        return false;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return false;
    }
    // Restrict the temporary file before anything secret is in it.
    const bool restricted = file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (!restricted || !writeContent(file) || !file.commit()) {
        if (errorText) {
            *errorText = restricted ? file.errorString() : QStringLiteral("cannot restrict file permissions");
        }
        file.cancelWriting();
        return false;
    }
    return true;
}

QString PrivateFile::setAside(const QString& path, QString* errorText)
{
    const QString base = path + ".unreadable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = base;
    for (int counter = 2; QFileInfo::exists(target); ++counter) {
        target = base + "-" + QString::number(counter);
    }
    QFile file(path);
    if (!file.rename(target)) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return QString();
    }
    return target;
}
