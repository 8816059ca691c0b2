/*
 * Builds the page store's paths from ids, and lists and removes what lies under them. The builders
 * are layered: pageFile uses pagesFolder, which uses ownerFolder, and an empty string from any
 * layer is passed up, so one refused id empties the whole path. The builders only join strings;
 * pageIds and removeOwnerFolder are the ones that look at the disk. A root must be set before any
 * of them gives a result.
 */
#include "content/pagetree.h"

#include "content/htmlsanitizer.h"
#include "core/loggingutils.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>

namespace {

const QString s_pagesFolder = QStringLiteral("pages");
const QString s_pageSuffix = QStringLiteral(".json");

} // namespace

PageTree::PageTree(const QString& root)
    : m_root(root)
{ }

QString PageTree::root() const
{
    return m_root;
}

void PageTree::setRoot(const QString& root)
{
    m_root = root;
}

bool PageTree::checkId(const QString& id, const char* idKind)
{
    if (HtmlSanitizer::isSafePathComponent(id)) {
        return true;
    }
    qWarning().noquote() << QStringLiteral("[ContentManager] Refusing unsafe %1 in path: \"%2\"")
                                .arg(QLatin1String(idKind), loggableText(id, 20));
    return false;
}

QString PageTree::ownerFolder(const QString& ownerId, const char* idKind) const
{
    // Without the root test, an unset root would turn "u1" into "/u1", a folder at the top of the
    // file system. It comes first, so an unset root is not logged as an unsafe id.
    if (m_root.isEmpty() || !checkId(ownerId, idKind)) {
        return QString();
    }
    return m_root + QLatin1Char('/') + ownerId;
}

QString PageTree::pagesFolder(const QString& ownerId, const char* idKind) const
{
    const QString folder = ownerFolder(ownerId, idKind);
    return folder.isEmpty() ? QString() : folder + QLatin1Char('/') + s_pagesFolder;
}

QString PageTree::pageFile(const QString& ownerId, const QString& pageId, const char* ownerKind) const
{
    const QString folder = pagesFolder(ownerId, ownerKind);
    // The id is checked before the suffix is added. With root "/s", owner "u1" and page "p1" the
    // result is "/s/u1/pages/p1.json".
    if (folder.isEmpty() || !checkId(pageId, "pageId")) {
        return QString();
    }
    return folder + QLatin1Char('/') + pageId + s_pageSuffix;
}

QString PageTree::ownerFile(const QString& ownerId, const QString& fileName, const char* idKind) const
{
    const QString folder = ownerFolder(ownerId, idKind);
    if (folder.isEmpty() || !checkId(fileName, "file name")) {
        return QString();
    }
    return folder + QLatin1Char('/') + fileName;
}

QStringList PageTree::pageIds(const QString& ownerId, const char* idKind) const
{
    const QString folder = pagesFolder(ownerId, idKind);
    if (folder.isEmpty()) {
        return QStringList();
    }
    const QDir directory(folder);
    if (!directory.exists()) {
        return QStringList();
    }
    const QStringList files = directory.entryList(QStringList { QStringLiteral("*.json") },
        QDir::Files | QDir::NoSymLinks | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    QStringList ids;
    ids.reserve(files.size());
    for (const QString& file : files) {
        const QString id = file.chopped(s_pageSuffix.size());
        // Asked directly rather than through checkId, so a stray file is left out without a
        // warning on every listing.
        if (HtmlSanitizer::isSafePathComponent(id)) {
            ids.append(id);
        }
    }
    return ids;
}

// errorText must point to a string: the failure paths write to it without a null test.
bool PageTree::removeOwnerFolder(const QString& ownerId, const char* idKind, QString* errorText) const
{
    const QString folder = ownerFolder(ownerId, idKind);
    if (folder.isEmpty()) {
        *errorText = QStringLiteral("unsafe id");
        return false;
    }
    const QFileInfo info(folder);
    // exists() follows links and is false for a dangling one; the isSymLink test sends that case
    // on to the refusal below instead of reporting the folder as gone.
    if (!info.exists() && !info.isSymLink()) {
        return true;
    }
    const QString canonicalRoot = QFileInfo(m_root).canonicalFilePath();
    const QString canonicalFolder = info.canonicalFilePath();
    // Both sides are canonical, so a root that is itself reached through a link still compares
    // equal. For "/s/u1" the parent must be exactly "/s"; a link is refused because removal would
    // act on its target.
    const bool strictlyInside = !canonicalRoot.isEmpty() && !info.isSymLink() && info.isDir()
        && QFileInfo(canonicalFolder).absolutePath() == canonicalRoot;
    if (!strictlyInside) {
        *errorText = QStringLiteral("%1 is not a folder directly inside the page store").arg(folder);
        return false;
    }
    // Removal carries on past entries it cannot delete, so a false result may leave the folder
    // partly emptied. Success is judged by whether the folder still exists.
    QDir(canonicalFolder).removeRecursively();
    if (QFileInfo::exists(canonicalFolder)) {
        *errorText = QStringLiteral("some files of %1 could not be removed").arg(canonicalFolder);
        return false;
    }
    return true;
}
