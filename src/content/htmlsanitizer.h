#pragma once

#include <QString>

// Cuts page HTML that arrives from other nodes down to a small rich-text vocabulary, and
// guards the ids that become file and folder names.
//
// The filter never builds a document tree: it scans the text once, left to right, keeps
// the text between tags, rewrites every allowed tag from its allow-lists (lower-case name,
// surviving attributes written as name="value" with the value decoded and escaped again)
// and drops everything else. Every search it makes moves forward only, so hostile input
// (thousands of unclosed "<a", "<!--" or "<script>" openers) costs linear time.
//
// What survives: 40 tags, a few attributes, a few CSS properties, and links or images that
// stay inside the application: its own "zirova-page:", "zirova-video:" and
// "zirova-image:" schemes, embedded png/jpeg/gif/bmp/webp images, "#" anchors, "qrc:"
// resources and plain relative file names. No web address, local path or script survives.
class HtmlSanitizer
{
public:
    HtmlSanitizer() = delete;

    // The filtered HTML; an empty input comes back unchanged. Comments are dropped, so a
    // caller that must keep one takes it out first. Sanitising the result again changes
    // nothing.
    static QString sanitize(const QString& html);
    // The surviving attributes of one tag (tag name in lower case), rewritten and joined by
    // single spaces; empty when none survives.
    static QString sanitizeAttributes(const QString& tag, const QString& attributeText);
    // The surviving declarations of a style value joined by "; "; empty when none survives.
    // A declaration that loads anything ("url(", "expression(") or hides its text behind CSS
    // escapes or comments is dropped.
    static QString sanitizeStyleAttribute(const QString& style);

    static bool isAllowedTag(const QString& tag);
    static bool isAllowedAttribute(const QString& tag, const QString& attribute);
    static bool isSafeCssProperty(const QString& property);
    // Checks the URL as a browser reads it: character references decoded, blanks and control
    // characters removed, then compared with the allow-list. An empty URL is allowed.
    static bool isSafeUrl(const QString& url);

    // True when the text can be used as one file or folder name under a root: not empty, at
    // most 128 characters, not ".", all dots or blank, no "..", no slash or backslash, no
    // control character, none of < > : " | ? *, and not a Windows device name (CON, NUL,
    // COM1, ... with or without an extension), which keeps page trees portable.
    static bool isSafePathComponent(const QString& component);
    // The component with the unsafe characters left out and runs of dots shrunk to one;
    // empty when what is left is still not a safe component.
    static QString sanitizePathComponent(const QString& component);

    // Longest path component (user, page, community or file id) this program accepts.
    static constexpr int MaximumPathComponentLength = 128;
};
