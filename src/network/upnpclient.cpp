#include "upnpclient.h"

#include <QDebug>
#include <QNetworkInterface>

#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstring>

namespace {

QString firstLanIpv4Address()
{
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface& networkInterface : interfaces) {
        const auto flags = networkInterface.flags();
        if (!flags.testFlag(QNetworkInterface::IsUp) || !flags.testFlag(QNetworkInterface::IsRunning)
            || flags.testFlag(QNetworkInterface::IsLoopBack)) {
            continue;
        }
        const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
        for (const QNetworkAddressEntry& entry : entries) {
            if (entry.ip().protocol() == QAbstractSocket::IPv4Protocol) {
                return entry.ip().toString();
            }
        }
    }
    return {};
}

} // namespace

UPnPClient::UPnPClient(QObject* parent)
    : QObject(parent)
{
    qDebug() << "[UPnP] Client initialized";
}

UPnPClient::~UPnPClient()
{
    cleanup();
}

void UPnPClient::cleanup()
{
    if (m_urls) {
        FreeUPNPUrls(m_urls);
        delete m_urls;
        m_urls = nullptr;
    }
    delete m_igdData;
    m_igdData = nullptr;
    m_available = false;
}

bool UPnPClient::discover(int timeoutMs)
{
    qDebug() << "[UPnP] Starting discovery (timeout:" << timeoutMs << "ms)...";
    cleanup();
    m_urls = new UPNPUrls;
    m_igdData = new IGDdatas;
    std::memset(m_urls, 0, sizeof(UPNPUrls));
    std::memset(m_igdData, 0, sizeof(IGDdatas));

    int error = 0;
    UPNPDev* devices = upnpDiscover(timeoutMs, nullptr, nullptr, 0, 0, 2, &error);
    if (!devices) {
        m_lastError = QStringLiteral("No UPnP devices found (error: %1)").arg(error);
        qDebug() << "[UPnP]" << m_lastError;
        cleanup();
        Q_EMIT discoveryCompleted(false, QString());
        return false;
    }
    qDebug() << "[UPnP] Found UPnP device(s), querying for IGD...";
    int count = 0;
    for (UPNPDev* device = devices; device; device = device->pNext) {
        ++count;
        qDebug() << "[UPnP] Device" << count << ":" << device->descURL;
        qDebug() << "[UPnP]   Type:" << device->st;
    }
    qDebug() << "[UPnP] Total devices found:" << count;

    char lanAddress[64] = {};
#if MINIUPNPC_API_VERSION >= 18
    char wanAddress[64] = {};
    const int result = UPNP_GetValidIGD(
        devices, m_urls, m_igdData, lanAddress, sizeof(lanAddress), wanAddress, sizeof(wanAddress));
#else
    const int result = UPNP_GetValidIGD(devices, m_urls, m_igdData, lanAddress, sizeof(lanAddress));
#endif
    freeUPNPDevlist(devices);
    // The mapping must point at the address of the interface that reaches the gateway, which
    // the library reports; on a machine with several interfaces the first one may be another.
    m_lanAddress = QString::fromLatin1(lanAddress);
    if (m_lanAddress.isEmpty()) {
        m_lanAddress = firstLanIpv4Address();
    }
    qDebug() << "[UPnP] Local IP:" << m_lanAddress;
    // Only an Internet gateway counts, connected or not; any other UPnP device (a media server, a
    // printer) cannot forward a port.
#if MINIUPNPC_API_VERSION >= 18
    const bool isGateway = result >= 1 && result <= 3;
#else
    const bool isGateway = result == 1 || result == 2;
#endif
    if (!isGateway) {
        m_lastError = QStringLiteral("No valid IGD found");
        qDebug() << "[UPnP]" << m_lastError << "(result" << result << ")";
        cleanup();
        Q_EMIT discoveryCompleted(false, QString());
        return false;
    }
    m_available = true;
    const QString externalAddress = getExternalIPAddress();
    qDebug() << "[UPnP] ✓ Discovery successful!";
    qDebug() << "[UPnP]   IGD Type:" << result;
    qDebug() << "[UPnP]   Control URL:" << m_urls->controlURL;
    qDebug() << "[UPnP]   Service Type:" << m_igdData->first.servicetype;
    qDebug() << "[UPnP]   Base URL:" << m_urls->rootdescURL;
    qDebug() << "[UPnP]   External IP:" << externalAddress;
    Q_EMIT discoveryCompleted(true, externalAddress);
    return true;
}

QString UPnPClient::getExternalIPAddress()
{
    if (!m_available) {
        return {};
    }
    char address[40] = {};
    const int result = UPNP_GetExternalIPAddress(m_urls->controlURL, m_igdData->first.servicetype, address);
    if (result != UPNPCOMMAND_SUCCESS) {
        qDebug() << "[UPnP] Failed to get external IP:" << strupnperror(result);
        return {};
    }
    return QString::fromLatin1(address);
}

bool UPnPClient::addPortMapping(quint16 internalPort, quint16 externalPort, const QString& protocol,
    const QString& description, int leaseSeconds)
{
    if (!m_available) {
        m_lastError = QStringLiteral("UPnP not available (call discover() first)");
        qDebug() << "[UPnP]" << m_lastError;
        return false;
    }
    const quint16 external = externalPort == 0 ? internalPort : externalPort;
    qDebug() << "[UPnP] Adding port mapping:" << protocol << external << "→" << m_lanAddress << ":"
             << internalPort;
    const QByteArray externalText = QByteArray::number(external);
    const QByteArray internalText = QByteArray::number(internalPort);
    const QByteArray client = m_lanAddress.toLatin1();
    const QByteArray descriptionText = description.toLatin1();
    const QByteArray protocolText = protocol.toLatin1();
    const QByteArray leaseText = QByteArray::number(leaseSeconds);
    const int result = UPNP_AddPortMapping(m_urls->controlURL, m_igdData->first.servicetype,
        externalText.constData(), internalText.constData(), client.constData(), descriptionText.constData(),
        protocolText.constData(), nullptr, leaseText.constData());
    if (result != UPNPCOMMAND_SUCCESS) {
        m_lastError
            = QStringLiteral("Failed to add port mapping: %1").arg(QString::fromLatin1(strupnperror(result)));
        qDebug() << "[UPnP] ✗" << m_lastError;
        Q_EMIT portMappingAdded(internalPort, external, false);
        return false;
    }
    qDebug() << "[UPnP] ✓ Port mapping added successfully!";
    qDebug() << "[UPnP]   External" << protocol << "port" << external << "→" << m_lanAddress << ":"
             << internalPort;
    Q_EMIT portMappingAdded(internalPort, external, true);
    return true;
}

bool UPnPClient::deletePortMapping(quint16 externalPort, const QString& protocol)
{
    if (!m_available) {
        m_lastError = QStringLiteral("UPnP not available");
        qDebug() << "[UPnP]" << m_lastError;
        return false;
    }
    qDebug() << "[UPnP] Removing port mapping:" << protocol << externalPort;
    const QByteArray portText = QByteArray::number(externalPort);
    const QByteArray protocolText = protocol.toLatin1();
    const int result = UPNP_DeletePortMapping(m_urls->controlURL, m_igdData->first.servicetype,
        portText.constData(), protocolText.constData(), nullptr);
    if (result != UPNPCOMMAND_SUCCESS) {
        m_lastError = QStringLiteral("Failed to delete port mapping: %1")
                          .arg(QString::fromLatin1(strupnperror(result)));
        qDebug() << "[UPnP]" << m_lastError;
        return false;
    }
    qDebug() << "[UPnP] ✓ Port mapping removed";
    Q_EMIT portMappingRemoved(externalPort);
    return true;
}
