#pragma once

#include <QString>
#include <QStringList>

// The folder tree of the page store: one folder per user and per community under one root,
// each with a "pages" folder of "<page id>.json" files. Every path made from an id goes
// through here, and an id that is not one safe path component is refused (never cleaned
// into another id), so no id can reach outside the root or stand for another id's file.
class PageTree
{
public:
    explicit PageTree(const QString& root = QString());

    QString root() const;
    void setRoot(const QString& root);

    // Empty when the id is refused; what gets refused is logged with the kind of id.
    QString ownerFolder(const QString& ownerId, const char* idKind) const;
    QString pagesFolder(const QString& ownerId, const char* idKind) const;
    QString pageFile(const QString& ownerId, const QString& pageId, const char* ownerKind) const;
    // A file directly in the owner's folder ("profile.json", "content_html.json").
    QString ownerFile(const QString& ownerId, const QString& fileName, const char* idKind) const;

    // The ids of the "*.json" plain files of the owner's pages folder, in file-name order
    // ignoring case; files whose names are not safe ids, links and folders are left out.
    QStringList pageIds(const QString& ownerId, const char* idKind) const;

    // Removes the owner's whole folder, only when it resolves to a real folder strictly
    // inside the root. True when nothing of it is left (also when there was none).
    bool removeOwnerFolder(const QString& ownerId, const char* idKind, QString* errorText) const;

    // Logs the refusal of an unsafe id and answers whether the id is safe.
    static bool checkId(const QString& id, const char* idKind);

private:
    QString m_root;
};
