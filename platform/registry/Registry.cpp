/*
 * Works on one open registry key at a time, turning QString names into UTF-8 and passing them to
 * the Reg functions. OpenKey chooses the key that the other methods then use. The readers first
 * ask GetDataInfo for type and size, then fetch the bytes with a second query. With no key open,
 * GetDataInfo and ReadRawData return false, while ReadBinaryData and both writers throw
 * ERegistryException.
 */
#include "platform/registry/Registry.h"

#include "platform/Exceptions.h"

#include <QCoreApplication>

namespace {

std::string text(const QString& s)
{
    return s.toUtf8().toStdString();
}

// The callers mark `pattern` with QT_TRANSLATE_NOOP in the "TRegistry" context; the lookup here
// must use the same context, or the text stays untranslated.
[[noreturn]] void fail(const char* pattern, const QString& name)
{
    throw ERegistryException(
        QCoreApplication::translate("TRegistry", pattern).arg(name).toUtf8().toStdString());
}

} // namespace

bool TRegistry::OpenKey(const QString& key, bool canCreate)
{
    QString path = key;
    HKEY base = currentKey_ ? currentKey_ : RootKey;
    // One backslash is dropped and the rest is taken from RootKey: "\A\B" opens "A\B" there,
    // whatever key is open now.
    if (path.startsWith(QLatin1Char('\\'))) {
        path.remove(0, 1);
        base = RootKey;
    }
    const std::string sub = text(path);
    HKEY opened = nullptr;
    LONG result;
    if (canCreate) {
        DWORD disposition = 0;
        result = RegCreateKeyExA(base, sub.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, Access,
                                 nullptr, &opened, &disposition);
    } else {
        result = RegOpenKeyExA(base, sub.c_str(), 0, Access, &opened);
    }
    if (result != ERROR_SUCCESS)
        return false;
    // The old key is closed only after the new one has opened: `base` may be that very key, and a
    // failed open leaves it current.
    CloseKey();
    currentKey_ = opened;
    return true;
}

void TRegistry::CloseKey()
{
    if (currentKey_) {
        RegCloseKey(currentKey_);
        currentKey_ = nullptr;
    }
}

bool TRegistry::GetDataInfo(const QString& name, TRegDataInfo& info) const
{
    // Reset first, so a failed query leaves REG_NONE and size 0 rather than the caller's old
    // contents.
    info = {};
    DWORD type = REG_NONE;
    DWORD size = 0;
    const std::string n = text(name);
    if (!currentKey_ ||
        RegQueryValueExA(currentKey_, n.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return false;
    info.RegData = type;
    info.DataSize = static_cast<int>(size);
    return true;
}

int TRegistry::ReadBinaryData(const QString& name, void* buffer, int bufferSize) const
{
    TRegDataInfo info;
    if (!GetDataInfo(name, info))
        fail(QT_TRANSLATE_NOOP("TRegistry", "Failed to get data for '%1'"), name);
    // Strings and REG_DWORD are refused; other types, such as REG_NONE or REG_QWORD, pass as raw
    // bytes.
    const bool accepted =
        info.RegData == REG_BINARY ||
        (info.RegData != REG_SZ && info.RegData != REG_EXPAND_SZ && info.RegData != REG_DWORD);
    // A value shorter than the buffer is accepted: 8 bytes read into a buffer of 12 return 8 and
    // leave the last 4 untouched. 13 bytes would throw, with the same message as a wrong type.
    if (!accepted || info.DataSize > bufferSize)
        fail(QT_TRANSLATE_NOOP("TRegistry", "Invalid data type for '%1'"), name);
    DWORD size = static_cast<DWORD>(bufferSize);
    DWORD type = REG_NONE;
    const std::string n = text(name);
    if (RegQueryValueExA(currentKey_, n.c_str(), nullptr, &type, static_cast<BYTE*>(buffer),
                         &size) != ERROR_SUCCESS)
        fail(QT_TRANSLATE_NOOP("TRegistry", "Failed to get data for '%1'"), name);
    return static_cast<int>(size);
}

void TRegistry::WriteBinaryData(const QString& name, const void* buffer, int bufferSize)
{
    const std::string n = text(name);
    if (!currentKey_ ||
        RegSetValueExA(currentKey_, n.c_str(), 0, REG_BINARY, static_cast<const BYTE*>(buffer),
                       static_cast<DWORD>(bufferSize)) != ERROR_SUCCESS)
        fail(QT_TRANSLATE_NOOP("TRegistry", "Failed to set data for '%1'"), name);
}

bool TRegistry::ReadRawData(const QString& name, DWORD& type, std::string& bytes) const
{
    TRegDataInfo info;
    if (!GetDataInfo(name, info))
        return false;
    // Both queries answer from the same handle's copy of the hive, so the size found by the first
    // still holds for the second.
    bytes.assign(static_cast<std::size_t>(info.DataSize), '\0');
    DWORD size = static_cast<DWORD>(bytes.size());
    const std::string n = text(name);
    if (RegQueryValueExA(currentKey_, n.c_str(), nullptr, &type,
                         reinterpret_cast<BYTE*>(bytes.data()), &size) != ERROR_SUCCESS)
        return false;
    bytes.resize(size);
    return true;
}

// The type is stored as given, with no check that the bytes suit it.
void TRegistry::WriteRawData(const QString& name, DWORD type, const std::string& bytes)
{
    const std::string n = text(name);
    if (!currentKey_ ||
        RegSetValueExA(currentKey_, n.c_str(), 0, type, reinterpret_cast<const BYTE*>(bytes.data()),
                       static_cast<DWORD>(bytes.size())) != ERROR_SUCCESS)
        fail(QT_TRANSLATE_NOOP("TRegistry", "Failed to set data for '%1'"), name);
}
