#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// The author of one text block of a community page: who last changed it, and when (seconds).
struct PageBlockAuthor
{
    QString userId;
    qint64 editedAt = 0;

    bool operator==(const PageBlockAuthor& other) const = default;
};

// Who saved a page version, when (UTC, ISO 8601 with "Z"), and that editor's signature over the
// version (see CommunityPageSync::signedText). Empty on pages written before versions were signed.
struct PageVersionStamp
{
    QString editorUserId;
    QString modifiedAt;
    QString signature;

    bool isEmpty() const { return editorUserId.isEmpty(); }
    bool operator==(const PageVersionStamp& other) const = default;
};

// The edit metadata comment at the end of a community page's HTML:
// "\n<!--ZN_EDIT_META:" + Base64 of the compact JSON {"blocks": [{"t", "u"}...], "version": {...}} + "-->".
// Readers take "blocks" and ignore what they do not know, so the signed "version" member travels
// with the page through every node, older ones included.
class PageEditMetadata
{
public:
    // Tables above this many cells are not built: every block goes to the saving user.
    static constexpr qint64 MaximumDiffCells = 4000000;

    static QString append(const QString& html, const QList<PageBlockAuthor>& authors,
        const PageVersionStamp& stamp = PageVersionStamp());
    // What append adds: the line feed and the comment.
    static QString comment(const QList<PageBlockAuthor>& authors, const PageVersionStamp& stamp = PageVersionStamp());
    // The block authors as the comment carries them (compact JSON of the "blocks" array), the
    // form in which the editor's signature covers them.
    static QByteArray authorshipText(const QList<PageBlockAuthor>& authors);
    // The HTML without the first comment; fills what the comment held (emptied otherwise).
    static QString strip(
        const QString& html, QList<PageBlockAuthor>* authors, PageVersionStamp* stamp = nullptr);
    // strip(...).trimmed(), read in place where the comment ends the page (as append leaves it):
    // a view into html then, else into *copy, which holds the stripped text.
    static QStringView trimmedBody(
        const QString& html, QList<PageBlockAuthor>* authors, PageVersionStamp* stamp, QString* copy);
    // One entry per new block: an unchanged block keeps its author, a new or changed one gets
    // the saving user at nowSeconds (longest common subsequence of the block texts).
    static QList<PageBlockAuthor> diffBlockAuthors(const QStringList& oldTexts,
        const QList<PageBlockAuthor>& oldAuthors, const QStringList& newTexts, const QString& currentUserId,
        qint64 nowSeconds);
};
