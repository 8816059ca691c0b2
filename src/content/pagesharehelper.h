#pragma once

#include <QString>

#include <optional>

// What a page share code names: one page and its owner. Nothing in a code is signed, so
// the owner name is what the code's maker claimed; show the owner from the ledger.
struct PageSharePayload
{
    QString type; // "page" or "community_page"
    QString pageId;
    QString ownerId;
    QString ownerName;
    QString title;
    qint64 createdAt = 0; // milliseconds since the epoch
    QString communityId;
};

// Makes, recognises and reads page share codes: "ZN-PAGE:" and the URL-safe Base64 (no
// padding) of the compact JSON {"createdAt", "owner", "ownerName", "pageId", "title",
// "type" and, for community pages, "communityId"}. Inside page HTML a code travels as the
// link "zirova-page:" + code ("zirova-page://" + code is read too).
class PageShareHelper
{
public:
    PageShareHelper() = delete;

    // Empty when pageId or ownerId is empty.
    static QString generatePageShareCode(
        const QString& pageId, const QString& title, const QString& ownerId, const QString& ownerName);
    // Empty when pageId, ownerId or communityId is empty.
    static QString generateCommunityPageShareCode(const QString& pageId, const QString& title,
        const QString& ownerId, const QString& ownerName, const QString& communityId);
    // Whether the text looks like a code (its prefix only; it may still fail to parse).
    static bool isPageShareCode(const QString& text);
    // The payload of a valid code; nothing (with a warning saying why) otherwise.
    static std::optional<PageSharePayload> parsePageShareCode(const QString& text);

    // Codes are short; text beyond this is not a code (it is not decoded).
    static constexpr int MaximumCodeLength = 64 * 1024;
};
