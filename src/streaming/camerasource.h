#pragma once

#include <QObject>
#include <QString>

class QVideoSink;

// Where webcam pictures come from. Every source delivers its pictures into the capture
// manager's video sink, so the rest of the capture path is the same for a real camera and
// for the synthetic one.
class CameraSource : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~CameraSource() override;

    virtual void start(QVideoSink* sink) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;

Q_SIGNALS:
    void errorOccurred(const QString& error);
};
