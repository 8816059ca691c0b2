/*
 * Turns one FIONREAD query into a count that is never negative, reading errors as 0.
 */
#include "socketinput.h"

#include <sys/ioctl.h>

qint64 SocketInput::unreadBytes(qintptr descriptor)
{
    if (descriptor < 0) {
        return 0;
    }
    int waiting = 0;
    if (::ioctl(int(descriptor), FIONREAD, &waiting) != 0 || waiting < 0) {
        return 0;
    }
    return waiting;
}
