#pragma once

#include <QtGlobal>

// Finds where a run of JSON string text needs a closer look. Most of a long message is one
// string of printable ASCII (Base64 of files and chunks), which JSON holds byte for byte: the
// scan passes over it sixteen bytes a step where SSE2 is there.
class JsonStringScan
{
public:
    // Index of the first byte at or after from that is not printable ASCII (0x20-0x7f), or
    // that is a quote or a backslash; size when there is none.
    static qsizetype firstNotPlain(const char* data, qsizetype from, qsizetype size);
};
