#pragma once

#include <QtGlobal>

// Finds where a run of JSON string text needs a closer look. Most of a long message is one
// string of printable ASCII (Base64 of files and chunks), which JSON holds byte for byte: the
// scans pass over it 64 bytes a step where AVX-512BW is there, 32 where AVX2 is, 16 where only
// SSE2 is.
class JsonStringScan
{
public:
    // Index of the first byte at or after from that is not printable ASCII (0x20-0x7f), or
    // that is a quote or a backslash; size when there is none.
    static qsizetype firstNotPlain(const char* data, qsizetype from, qsizetype size);
    // The same, copying the plain bytes from from up to that index to out, which has room for
    // size - from bytes: a long string is read and written once.
    static qsizetype copyPlain(const char* data, qsizetype from, qsizetype size, char* out);
    // The same, but a question mark stops it too: where Qt may have written one in place of a
    // character it could not encode, the copy and the look for it are one pass.
    static qsizetype copyPlainBeforeQuestionMark(const char* data, qsizetype from, qsizetype size, char* out);
    // Index of the first quote or backslash at or after from; size when there is none. One pass
    // over a long string, whatever else it holds (UTF-8 text included).
    static qsizetype firstQuoteOrBackslash(const char* data, qsizetype from, qsizetype size);
    // Whether a backslash and this letter make one of JSON's two-character escapes ("\"",
    // "\\", "\/", "\b", "\f", "\n", "\r", "\t").
    static bool isShortEscape(char letter);
};
