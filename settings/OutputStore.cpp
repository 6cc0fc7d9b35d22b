#include "settings/OutputStore.h"

#include "platform/widgets/Registry.h"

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
    if (!registry.OpenKey(kKey, true))
        return;
    registry.WriteBinaryData(kValue, outputs.data(), static_cast<int>(outputs.size()));
    registry.CloseKey();
}
