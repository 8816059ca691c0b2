#pragma once

class QObject;

// Connects sender's signal to receiver's slot (both given as SIGNAL()/SLOT() texts) when the
// sender's class declares that signal; answers whether it did. For notifications whose source
// may not be part of this build yet: nothing is connected, and nothing is logged, without it.
bool connectIfDeclared(
    const QObject* sender, const char* signal, const QObject* receiver, const char* method);
