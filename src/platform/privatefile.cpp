/*
 * Fixes owner-only access on writes that SavedFile carries out, and renames a file out of the way
 * under a time-stamped name.
 */
#include "platform/privatefile.h"

#include "platform/savedfile.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

bool PrivateFile::write(const QString& path, const QByteArray& data, QString* errorText)
{
    return SavedFile::write(path, data, SavedFile::Access::OwnerOnly, errorText);
}

bool PrivateFile::write(const QString& path, const std::function<bool(QIODevice& file)>& writeContent,
    QString* errorText, const DurableFileBatch::StepCheck& check)
{
    return SavedFile::write(path, writeContent, SavedFile::Access::OwnerOnly, errorText, check);
}

QString PrivateFile::setAside(const QString& path, QString* errorText)
{
    const QString base = path + ".unreadable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss");
    QString target = base;
    // Starts at 2 because the plain name counts as the first: later files of the same second end
    // in "-2", then "-3".
    for (int counter = 2; QFileInfo::exists(target); ++counter) {
        target = base + "-" + QString::number(counter);
    }
    QFile file(path);
    // QFile::rename refuses an existing target, so an earlier copy is never replaced.
    if (!file.rename(target)) {
        if (errorText) {
            *errorText = file.errorString();
        }
        return QString();
    }
    return target;
}
