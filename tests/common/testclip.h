#pragma once

#include <QString>

// A real video for the player tests, made by ffmpeg: a test picture of the given seconds at
// 160×120, MPEG-4 in an MP4 file, with a tone when sound is true.
namespace TestClip {

bool isAvailable();
// The path written, or empty (with the reason in *error) when ffmpeg failed.
QString make(const QString& path, int seconds, bool sound = false, QString* error = nullptr);

} // namespace TestClip
