#pragma once

#include <QString>

// A fixed place the mesh asks for peers: an address and port of the default bootstrap list.
struct BootstrapNode
{
    QString address;
    quint16 port = 0;
    QString nodeId; // first 16 hex digits of the MD5 of the list entry
    qint64 lastContact = 0;
    bool isActive = false;
};
