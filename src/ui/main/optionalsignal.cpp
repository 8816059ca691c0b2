/*
 * Looks a signal up in the sender's meta-object before making a text-based connection to it.
 */
#include "ui/main/optionalsignal.h"

#include <QMetaObject>
#include <QObject>

bool connectIfDeclared(const QObject* sender, const char* signal, const QObject* receiver, const char* method)
{
    if (!sender || !receiver || !signal || signal[0] == '\0') {
        return false;
    }
    // SIGNAL() texts start with a code digit.
    const QByteArray signature = QMetaObject::normalizedSignature(signal + 1);
    if (sender->metaObject()->indexOfSignal(signature.constData()) < 0) {
        return false;
    }
    return bool(QObject::connect(sender, signal, receiver, method));
}
