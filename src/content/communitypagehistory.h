#pragma once

#include <QList>
#include <QString>

// Earlier versions of one community page, kept on this node only: a version that a newer one
// from another editor replaced (newest wins between nodes, so without this it would be gone),
// and text typed in an editor that the user set aside to load a newer version. One JSON file
// per version in the page's history folder; the oldest go beyond MaximumVersions.
class CommunityPageHistory
{
public:
    static constexpr int MaximumVersions = 20;

    enum class Reason {
        Replaced, // a newer version from another editor took its place
        Unsaved, // typed in the editor and not saved when a newer version was loaded
    };

    struct Version
    {
        QString name;
        QString content; // the page's HTML as it was kept, edit metadata included
        QString editorUserId;
        QString modifiedAt; // the version's own time, as its file had it
        QString keptAt; // when it went into the history (UTC, ISO 8601)
        Reason reason = Reason::Replaced;
    };

    // An empty folder keeps nothing (the page's ids were not valid).
    explicit CommunityPageHistory(const QString& folder);

    // Written before this returns; false when it could not be.
    bool keep(const Version& version);
    // Newest first; files that cannot be read are left out.
    QList<Version> versions() const;

private:
    QString m_folder;
};
