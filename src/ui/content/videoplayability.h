#pragma once

#include <QString>

// Whether this machine can play a video file, decided before any media player exists. Qt
// Multimedia ends the whole process when its back end plugin cannot be loaded, and a back end
// without the decoders a file needs can crash inside its own libraries once a player is
// built; so the back end is looked for among the plugin files first, without Qt Multimedia,
// and only then asked which container formats it decodes.
class VideoPlayability
{
public:
    VideoPlayability() = delete;

    // Why the file cannot be played here, as a sentence for the user; empty when it can.
    static QString problem(const QString& filePath);

    // Why no media back end can serve players in this process (none loads, or it decodes no
    // video); empty when one can. Asked once: the answer holds for the life of the process.
    static QString backendProblem();
};
