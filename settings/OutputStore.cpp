#include "settings/OutputStore.h"

#include "platform/Exceptions.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>

namespace {
const QString kKey = QStringLiteral("\\Software\\Brevane\\Tambrel\\DefaultCfg");
const QString kValue = QStringLiteral("Outputs");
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

void SaveOutputs(const TOutputAssignments& outputs)
{
    TRegistry registry;
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    // A key that cannot be made (a file where its folder should be, a lock
    // held too long, a file we may not read) is a failed save, and says so.
    if (!registry.OpenKey(kKey, true))
        throw ERegistryException(
            QCoreApplication::translate("TRegistry", "Failed to set data for '%1'")
                .arg(kValue)
                .toStdString());
    registry.WriteBinaryData(kValue, outputs.data(), static_cast<int>(outputs.size()));
    registry.CloseKey();
}
