#pragma once

#include <QJsonValue>
#include <QtGlobal>

// How many bytes a JSON value takes as compact UTF-8 text, counted by walking the value
// instead of writing the text out. Bounds on held data use it, so it never counts less
// than QJsonDocument's compact text holds: strings are counted as written (escapes and
// UTF-8 included), and a number as the longest text a number can take.
class JsonTextSize
{
public:
    static qsizetype of(const QJsonValue& value);
    // A string as written between its quotes.
    static qsizetype ofString(const QString& text);

    // "-1.7976931348623157e+308": no double or integer is written longer.
    static constexpr qsizetype LongestNumber = 24;
};
