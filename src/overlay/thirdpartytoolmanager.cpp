/*
 * Keeps two hashes keyed by tool id, one with what each tool is and where it comes from, the other
 * with what is installed, and answers queries from them. The constructor fills the first from the
 * built-in catalogue and the second from the JSON state file. Queries about readiness test the
 * disk on each call, so executables deleted later are noticed. A tool found in the system folders
 * is recorded in the same state as an installation, but under a reserved version that keeps it out
 * of the file.
 */
#include "thirdpartytoolmanager.h"

#include "platform/disksync.h"
#include "platform/latestfilewriter.h"

#include "core/datapathmanager.h"
#include "overlay/timedprocess.h"

#include <QDebug>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QSettings>
#include <QStandardPaths>
#include <QSysInfo>

namespace {

const char* const Tag = "[ThirdPartyTool][Manager]";
// Key of the tool in both hashes and in the state file; with another value, saved installations
// would no longer be matched to the catalogue entry.
const QString YggdrasilToolId = QStringLiteral("yggdrasil");

} // namespace

// Takes the place of a version number in installedVersion; saveAllState recognises it and leaves
// such a tool out.
const QString ThirdPartyToolManager::SystemVersion = QStringLiteral("system");

ThirdPartyToolManager::ThirdPartyToolManager(QObject* parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
    , m_systemSearchPaths { QStringLiteral("/usr/sbin"), QStringLiteral("/usr/bin"), QStringLiteral("/usr/local/sbin"),
        QStringLiteral("/usr/local/bin") }
{
    m_treeSync = [](const QString& folder, QString* errorText) { return DiskSync::syncTree(folder, errorText); };
    // Redirects (release assets are served from another host) may never fall back to plain HTTP.
    m_networkManager->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    // The root has to be settled before the steps below, because the state file's path is built
    // from it.
    if (DataPathManager* paths = DataPathManager::instance()) {
        m_toolsRoot = paths->path(DataPathManager::ThirdPartyTools);
    } else {
        const QString location = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (location.isEmpty()) {
            qWarning().noquote() << Tag << "Unable to resolve AppDataLocation";
        }
        m_toolsRoot = QDir(location).filePath(QStringLiteral("third_party"));
        QDir().mkpath(m_toolsRoot);
    }
    // Registering inserts a blank state for each built-in tool, so it must come before loading;
    // the other way round it would wipe what was just read.
    registerBuiltInTools();
    loadPersistedState();
    m_stateWriter = std::make_unique<LatestFileWriter>(stateFilePath());
}

ThirdPartyToolManager::~ThirdPartyToolManager()
{
    // An unpacking still running stops at its next member; its result is no longer wanted.
    for (const ToolRuntimeState& state : std::as_const(m_states)) {
        if (state.unpackCancel) {
            *state.unpackCancel = true;
        }
    }
}

void ThirdPartyToolManager::registerBuiltInTools()
{
    const ToolDefinition definition = buildYggdrasilDefinition();
    m_definitions.insert(definition.id, definition);
    m_states.insert(definition.id, ToolRuntimeState());
}

// Builds the catalogue entry afresh from the settings and constants. The setting is read once,
// when the manager is constructed; a later change to it needs setMetadataUrl to reach this
// manager.
ThirdPartyToolManager::ToolDefinition ThirdPartyToolManager::buildYggdrasilDefinition() const
{
    ToolDefinition definition;
    definition.id = YggdrasilToolId;
    definition.displayName = tr("Yggdrasil Overlay");
    // Where releases are looked up is a setting, so that a deployment can serve its own.
    definition.metadataUrl = QSettings()
                                 .value(QStringLiteral("tools/yggdrasil/releaseUrl"),
                                     QStringLiteral("https://api.github.com/repos/yggdrasil-network/yggdrasil-go/"
                                                    "releases/latest"))
                                 .toString();
    definition.licenseName = QStringLiteral("LGPL-3.0-or-later");
    definition.licenseUrl = QStringLiteral("https://github.com/yggdrasil-network/yggdrasil-go/blob/develop/COPYING");
    // Role to file name: callers ask for "daemon" or "ctl", while the searches look for the file
    // name.
    const QHash<QString, QString> binaries
        = { { QStringLiteral("daemon"), QStringLiteral("yggdrasil") }, { QStringLiteral("ctl"), QStringLiteral("yggdrasilctl") } };
    // One naming rule per processor family, differing only in the architecture spellings. For
    // "amd64|x86_64", "yggdrasil-0.5.12-linux-amd64.deb" matches and captures "0.5.12"; a version
    // with one part or four does not match. The group around %1 keeps its "|" from splitting the
    // whole pattern in two.
    const auto rule = [&binaries](const QString& architectures) {
        AssetCriteria criteria;
        criteria.archiveType = QStringLiteral("deb");
        criteria.assetPattern = QRegularExpression(
            QStringLiteral("^yggdrasil-(?:v)?([\\d]+(?:\\.[\\d]+){1,2})-(?:linux-)?(?:%1)\\.deb$").arg(architectures),
            QRegularExpression::CaseInsensitiveOption);
        criteria.binaries = binaries;
        return criteria;
    };
    // These keys must be spelled exactly as platformKeyFor returns them, or the lookup yields
    // empty criteria.
    definition.assets.insert(QStringLiteral("linux-x64"), rule(QStringLiteral("amd64|x86_64")));
    definition.assets.insert(QStringLiteral("linux-arm64"), rule(QStringLiteral("arm64|aarch64")));
    definition.assets.insert(QStringLiteral("linux-x86"), rule(QStringLiteral("i386|386")));
    return definition;
}

// Changes this manager's copy only, not the stored setting; an unknown id is ignored.
void ThirdPartyToolManager::setMetadataUrl(const QString& toolId, const QString& url)
{
    auto it = m_definitions.find(toolId);
    if (it != m_definitions.end()) {
        it->metadataUrl = url;
    }
}

QStringList ThirdPartyToolManager::toolIds() const
{
    return m_definitions.keys();
}

// An unknown id gives a default-constructed definition, recognisable by its empty id.
ThirdPartyToolManager::ToolDefinition ThirdPartyToolManager::toolDefinition(const QString& toolId) const
{
    return m_definitions.value(toolId);
}

ThirdPartyToolManager::ToolDefinition ThirdPartyToolManager::definitionFor(const QString& toolId) const
{
    return toolDefinition(toolId);
}

const ThirdPartyToolManager::ToolRuntimeState* ThirdPartyToolManager::stateFor(const QString& toolId) const
{
    const auto it = m_states.constFind(toolId);
    return it == m_states.constEnd() ? nullptr : &it.value();
}

// The pointer leads into m_states, so it must not be kept across an insertion or removal there;
// null means the id is unknown.
ThirdPartyToolManager::ToolRuntimeState* ThirdPartyToolManager::stateFor(const QString& toolId)
{
    const auto it = m_states.find(toolId);
    return it == m_states.end() ? nullptr : &it.value();
}

// Needs at least one recorded executable and all recorded ones on disk. The version plays no part,
// so an outdated installation still counts as ready.
bool ThirdPartyToolManager::isToolReady(const QString& toolId) const
{
    const ToolRuntimeState* state = stateFor(toolId);
    if (!state || state->binaries.isEmpty()) {
        return false;
    }
    for (const QString& path : state->binaries) {
        if (!QFileInfo::exists(path)) {
            return false;
        }
    }
    return true;
}

QString ThirdPartyToolManager::installedVersion(const QString& toolId) const
{
    const ToolRuntimeState* state = stateFor(toolId);
    return state ? state->installedVersion : QString();
}

// Returns the recorded path without looking at the disk; an unknown tool or role gives an empty
// string.
QString ThirdPartyToolManager::binaryPath(const QString& toolId, const QString& role) const
{
    const ToolRuntimeState* state = stateFor(toolId);
    return state ? state->binaries.value(role) : QString();
}

QString ThirdPartyToolManager::installDirectory(const QString& toolId) const
{
    const ToolRuntimeState* state = stateFor(toolId);
    return state ? state->installRoot : QString();
}

// Versions are compared as text for equality, not for order: with "1.9" installed and "1.10" as
// the latest, the answer is true, and it would be true the other way round. An unknown latest
// version also gives true, as does a recorded executable that has vanished.
bool ThirdPartyToolManager::needsInstallation(const ToolRuntimeState& state) const
{
    if (state.latestVersion.isEmpty() || state.installedVersion != state.latestVersion || state.binaries.isEmpty()) {
        return true;
    }
    for (const QString& path : state.binaries) {
        if (!QFileInfo::exists(path)) {
            return true;
        }
    }
    return false;
}

// Folds the spellings of one architecture into a single key, ignoring case: "AMD64" and "x86_64"
// both become "linux-x64". Others pass through, so "riscv64" becomes "linux-riscv64", for which
// the catalogue has no rule.
QString ThirdPartyToolManager::platformKeyFor(const QString& cpuArchitecture)
{
    const QString architecture = cpuArchitecture.toLower();
    if (architecture == QLatin1String("x86_64") || architecture == QLatin1String("amd64")) {
        return QStringLiteral("linux-x64");
    }
    if (architecture == QLatin1String("arm64") || architecture == QLatin1String("aarch64")) {
        return QStringLiteral("linux-arm64");
    }
    if (architecture == QLatin1String("i386") || architecture == QLatin1String("x86")) {
        return QStringLiteral("linux-x86");
    }
    return QStringLiteral("linux-") + architecture;
}

QString ThirdPartyToolManager::currentPlatformKey() const
{
    return platformKeyFor(QSysInfo::currentCpuArchitecture());
}

QString ThirdPartyToolManager::stateFilePath() const
{
    return QDir(m_toolsRoot).filePath(QStringLiteral("tools_state.json"));
}

// Adds the saved installations to the registered states. A file that does not exist is the normal
// first start and stays silent; one that cannot be opened or parsed is logged, and the states stay
// blank.
void ThirdPartyToolManager::loadPersistedState()
{
    // Another manager of this process may still be writing the file.
    LatestFileWriter::waitForWritesTo(stateFilePath());
    QFile file(stateFilePath());
    if (!file.exists()) {
        return;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << Tag << "Failed to open state file" << file.fileName() << file.errorString();
        return;
    }
    const QByteArray bytes = file.readAll();
    file.close();
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning().noquote() << Tag << "Invalid state JSON" << error.errorString();
        return;
    }
    const QJsonObject tools = document.object().value(QStringLiteral("tools")).toObject();
    for (auto it = tools.constBegin(); it != tools.constEnd(); ++it) {
        // The index operator creates a state for an id the catalogue does not know, so its entry
        // survives the next save instead of being dropped.
        ToolRuntimeState& state = m_states[it.key()];
        const QJsonObject entry = it.value().toObject();
        // Absent or wrongly typed values become empty strings here. Paths are taken as written;
        // isToolReady tests whether they exist.
        state.installedVersion = entry.value(QStringLiteral("version")).toString();
        state.installRoot = entry.value(QStringLiteral("installRoot")).toString();
        const QJsonObject binaries = entry.value(QStringLiteral("binaries")).toObject();
        for (auto binary = binaries.constBegin(); binary != binaries.constEnd(); ++binary) {
            state.binaries.insert(binary.key(), binary.value().toString());
        }
    }
}

// Writes a complete document from m_states each time, not a change to the old one. A tool that has
// switched to the system package therefore disappears from the file at the next save.
void ThirdPartyToolManager::saveAllState() const
{
    QJsonObject tools;
    for (auto it = m_states.constBegin(); it != m_states.constEnd(); ++it) {
        if (it->installedVersion == SystemVersion) {
            // The system package is found again at every start; it is not an installation.
            continue;
        }
        QJsonObject binaries;
        for (auto binary = it->binaries.constBegin(); binary != it->binaries.constEnd(); ++binary) {
            binaries.insert(binary.key(), binary.value());
        }
        tools.insert(it.key(),
            QJsonObject { { QStringLiteral("version"), it->installedVersion },
                { QStringLiteral("installRoot"), it->installRoot }, { QStringLiteral("binaries"), binaries } });
    }
    const QJsonDocument document(QJsonObject { { QStringLiteral("tools"), tools } });
    m_stateWriter->write(document.toJson(QJsonDocument::Indented));
}

void ThirdPartyToolManager::waitForStateWritten() const
{
    m_stateWriter->waitForWritten();
}

// Returns true when there is no folder to remove, including when the path names a plain file,
// which is left alone. The empty path is caught first because QDir would take it as the current
// directory.
bool ThirdPartyToolManager::removePathRecursively(const QString& path)
{
    if (path.isEmpty() || !QFileInfo(path).isDir()) {
        return true;
    }
    return QDir(path).removeRecursively();
}

// Searches the whole tree once per role and takes the first regular match. With "ctl" wanted as
// "yggdrasilctl", a file at usr/bin/yggdrasilctl below root is stored under "ctl". On failure,
// found may already hold some roles, so use it only after true.
bool ThirdPartyToolManager::locateBinaries(
    const QHash<QString, QString>& wanted, const QString& root, QHash<QString, QString>* found, QString* missing)
{
    found->clear();
    for (auto it = wanted.constBegin(); it != wanted.constEnd(); ++it) {
        QDirIterator walk(root, { it.value() }, QDir::Files, QDirIterator::Subdirectories);
        QString path;
        while (walk.hasNext()) {
            const QString candidate = walk.next();
            // A link could point anywhere outside the unpacked package.
            if (!QFileInfo(candidate).isSymLink()) {
                path = candidate;
                break;
            }
        }
        if (path.isEmpty()) {
            *missing = it.value();
            return false;
        }
        found->insert(it.key(), path);
    }
    return true;
}

// All or nothing: paths gather in a local hash, and the state is touched only once every role has
// an executable, so a false return leaves an existing installation's record intact.
bool ThirdPartyToolManager::useSystemPackage(
    const QString& toolId, ToolRuntimeState& state, const ToolDefinition& definition)
{
    const AssetCriteria criteria = definition.assets.value(currentPlatformKey());
    // With an empty folder list findExecutable would search PATH instead, so the switched-off case
    // has to leave here. Empty criteria mean an architecture without a rule; the loop below would
    // then succeed with nothing found.
    if (m_systemSearchPaths.isEmpty() || criteria.binaries.isEmpty()) {
        return false;
    }
    QHash<QString, QString> found;
    for (auto it = criteria.binaries.constBegin(); it != criteria.binaries.constEnd(); ++it) {
        const QString path = QStandardPaths::findExecutable(it.value(), m_systemSearchPaths);
        if (path.isEmpty()) {
            return false;
        }
        found.insert(it.key(), path);
    }
    // The state is complete before the signals go out, so a directly connected slot can already
    // ask for binaryPath. The root is cleared because the system's files are not an installation
    // of this manager.
    state.installedVersion = SystemVersion;
    state.installRoot.clear();
    state.binaries = found;
    Q_EMIT toolStatusChanged(toolId, tr("Using %1 from the system package").arg(definition.displayName));
    Q_EMIT toolReady(toolId);
    return true;
}
