#pragma once

#include "networklab.h"

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A home router for UPnP tests: a namespace on the lab's bridge (the LAN) with a WAN veth to a
// namespace of its own holding an Internet address that is not reserved (44.0.0.0/24, which
// exists only inside the test), and a LAN host that routes through it. The router runs
// Debian's miniupnpd (nftables backend) on tables made by the package's nft_init.sh, or a small
// SSDP responder that announces a UPnP device that is no gateway. Nothing leaves the lab.
class UpnpGatewayLab
{
public:
    static constexpr const char* ExternalAddress = "44.0.0.1";

    explicit UpnpGatewayLab(NetworkLab& lab);
    ~UpnpGatewayLab();
    UpnpGatewayLab(const UpnpGatewayLab&) = delete;
    UpnpGatewayLab& operator=(const UpnpGatewayLab&) = delete;

    // Whether miniupnpd, upnpc and nft are installed; the reason when not.
    static bool isAvailable(QString* reason);

    bool isReady() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }
    QString hostNamespace() const { return m_host; }
    QString hostAddress() const { return m_hostAddress; }

    // Runs miniupnpd on the router (its log in gatewayLog()); false with error() on failure.
    bool startGateway();
    // Runs the responder of a UPnP device that is no Internet gateway instead.
    bool startNonGateway();
    QString gatewayLog();

    // upnpc run on the LAN host: its output.
    QString upnpc(const QStringList& arguments);
    // The mapping line upnpc lists for the description, empty when there is none.
    QString listedMapping(const QString& description);
    // A TCP connection from the WAN side to the router's external address and port.
    bool dialFromWan(quint16 port);

private:
    bool run(const QString& name, const QStringList& arguments, QString* output = nullptr,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());
    bool startRouterProcess(const QStringList& arguments, const QByteArray& readyText);

    NetworkLab& m_lab;
    QString m_router;
    QString m_routerLanAddress;
    QString m_wan;
    QString m_host;
    QString m_hostAddress;
    QTemporaryDir m_folder;
    QProcess m_routerProcess;
    QByteArray m_routerOutput;
    QString m_error;
};
