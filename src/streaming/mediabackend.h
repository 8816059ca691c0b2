#pragma once

#include <QString>

// Whether Qt Multimedia has a back end plugin it can load in this process. Without one, Qt
// ends the whole process the first time anything asks it for a camera list, a camera, a video
// sink, a player or a video output; so every such use asks here first, and the answer is found
// among the plugin files without Qt Multimedia.
class MediaBackend
{
public:
    MediaBackend() = delete;

    // Why no back end can be loaded here, as a sentence for the user; empty when one can. Asked
    // once: the answer holds for the life of the process, as Qt keeps the back end it first
    // loaded.
    static QString problem();

    // The back end Qt Multimedia is told to use, where the environment names none: Debian's
    // Qt 6.4 ships the FFmpeg one with the decoders of the common formats built in. Called
    // before the application object exists.
    static void preferBundled();
};
