#include "retiredlinkcounter.h"

#include <QString>

RetiredLinkCounter::RetiredLinkCounter()
{
    s_count = 0;
    s_previous = qInstallMessageHandler(&RetiredLinkCounter::handle);
}

RetiredLinkCounter::~RetiredLinkCounter()
{
    qInstallMessageHandler(s_previous);
}

void RetiredLinkCounter::handle(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    if (text.contains(QLatin1String("closes shortly - both ends keep the other one"))) {
        ++s_count;
    }
    if (s_previous) {
        s_previous(type, context, text);
    }
}
