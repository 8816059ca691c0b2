#pragma once

#include <QtGlobal>

// What the operating system holds for a socket that the process has not read yet. Qt reads a
// socket only when its event loop gets to it, so after the process was kept from running its
// own buffer may be empty while bytes wait in the kernel.
class SocketInput
{
public:
    // Bytes waiting in the kernel for descriptor; 0 when none or when it cannot be asked.
    static qint64 unreadBytes(qintptr descriptor);
};
