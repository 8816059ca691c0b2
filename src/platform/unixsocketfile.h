#pragma once

#include <QString>

// A Unix-domain socket's file (a daemon's admin socket). A program that ends without closing
// its listening socket (killed, crashed) leaves the file behind; a new program that wants to
// listen at that path then fails with "address already in use".
class UnixSocketFile
{
public:
    UnixSocketFile() = delete;

    enum class Check { Absent, Listening, Removed, Kept };

    // Removes the file at path when it is a socket of this user on which nothing listens any
    // more (a connection to it is refused). Anything else is kept as it is: a socket that
    // answers, a socket of another user, a file that is not a socket. reason says why a file
    // was kept.
    static Check removeIfStale(const QString& path, QString* reason = nullptr);

    // Whether a connection to the socket at path is accepted.
    static bool isListening(const QString& path);
};
