#include "settings/OutputStore.h"

#include "platform/Exceptions.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>

#include <algorithm>

namespace {
const QString kKey = QStringLiteral("\\Software\\Brevane\\Tambrel\\DefaultCfg");
const QString kValue = QStringLiteral("Outputs");
const QString kNames = QStringLiteral("OutputNames");
const QString kNamedNumbers = QStringLiteral("OutputNamesFor");
} // namespace

void LoadOutputs(TOutputAssignments& outputs)
{
    TRegistry registry; // closed and freed on every way out
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    if (!registry.OpenKey(kKey, false))
        return;
    TRegDataInfo info;
    if (registry.GetDataInfo(kValue, info))
        registry.ReadBinaryData(kValue, outputs.data(), static_cast<int>(outputs.size()));
    registry.CloseKey();
}

void LoadOutputNames(TOutputNames& names, const TOutputAssignments& outputs)
{
    TRegistry registry;
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    if (!registry.OpenKey(kKey, false))
        return;
    DWORD type = REG_NONE;
    std::string bytes;
    std::optional<TOutputNames> stored;
    if (registry.ReadRawData(kNames, type, bytes) && type == REG_MULTI_SZ)
        stored = parseOutputNames(bytes);
    std::optional<TNamedNumbers> savedBeside;
    if (registry.ReadRawData(kNamedNumbers, type, bytes) && type == REG_BINARY &&
        bytes.size() == TNamedNumbers{}.size()) {
        savedBeside.emplace();
        std::copy(bytes.begin(), bytes.end(), savedBeside->begin());
    }
    if (stored)
        names = namesStillHeld(*stored, savedBeside, outputs);
}

namespace {

// Opens the key for writing, or says the save of `value` failed.
void openForSaving(TRegistry& registry, const QString& value)
{
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    // A key that cannot be made (a file where its folder should be, a lock
    // held too long, a file we may not read) is a failed save, and says so.
    if (!registry.OpenKey(kKey, true))
        throw ERegistryException(
            QCoreApplication::translate("TRegistry", "Failed to set data for '%1'")
                .arg(value)
                .toStdString());
}

} // namespace

void SaveOutputNames(const TOutputNames& names, const TOutputAssignments& outputs)
{
    TRegistry registry;
    openForSaving(registry, kNames);
    registry.WriteRawData(kNames, REG_MULTI_SZ, formatOutputNames(names));
    registry.WriteRawData(kNamedNumbers, REG_BINARY, std::string(outputs.begin(), outputs.end()));
    registry.CloseKey();
}

void SaveOutputs(const TOutputAssignments& outputs)
{
    TRegistry registry;
    openForSaving(registry, kValue);
    registry.WriteBinaryData(kValue, outputs.data(), static_cast<int>(outputs.size()));
    registry.CloseKey();
}
