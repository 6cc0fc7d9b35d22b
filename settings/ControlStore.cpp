/*
 * Keeps a port number in the current user's registry as a four-byte REG_DWORD, least significant
 * byte first. Loading never creates the key, so a missing key or value gives nullopt, while a
 * stored value of another type, size or range raises; saving creates the key if need be.
 */
#include "settings/ControlStore.h"

#include "platform/Exceptions.h"
#include "platform/registry/Registry.h"

#include <QCoreApplication>

#include <string>

namespace {
const QString kKey = QStringLiteral("\\Software\\Brevane\\Tambrel\\DefaultCfg");
const QString kValue = QStringLiteral("OscPort");
} // namespace

std::optional<int> LoadOscPort()
{
    TRegistry registry;
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    if (!registry.OpenKey(kKey, false))
        return std::nullopt;
    DWORD type = REG_NONE;
    std::string bytes;
    if (!registry.ReadRawData(kValue, type, bytes))
        return std::nullopt;
    std::uint32_t port = 0;
    // Folds from the last byte down: 28 23 00 00 gives 0x2328, which is 9000.
    if (type == REG_DWORD && bytes.size() == 4)
        for (int i = 3; i >= 0; --i)
            port = port << 8 | static_cast<std::uint8_t>(bytes[static_cast<std::size_t>(i)]);
    // Type and size are tested again because a mismatch leaves port at 0, which would otherwise
    // pass for a stored 0.
    if (type != REG_DWORD || bytes.size() != 4 || port > 65535)
        throw ERegistryException(
            QCoreApplication::translate("TRegistry", "Invalid data type for '%1'")
                .arg(kValue)
                .toStdString());
    return static_cast<int>(port);
}

void SaveOscPort(int port)
{
    TRegistry registry;
    registry.RootKey = HKEY_CURRENT_USER;
    registry.Access = KEY_ALL_ACCESS;
    if (!registry.OpenKey(kKey, true))
        throw ERegistryException(
            QCoreApplication::translate("TRegistry", "Failed to set data for '%1'")
                .arg(kValue)
                .toStdString());
    std::string bytes(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((static_cast<unsigned>(port) >> (8 * i)) & 0xFF);
    registry.WriteRawData(kValue, REG_DWORD, bytes);
    registry.CloseKey();
}
