#include "platform/registry/winreg.h"

#include "platform/registry/HiveFile.h"

#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

const std::string kRoot = "HKEY_CURRENT_USER";

struct OpenKey {
    std::string path; // from the hive root, "HKEY_CURRENT_USER\..."
};

std::set<HKEY__*>& openKeys()
{
    static std::set<HKEY__*> keys;
    return keys;
}

OpenKey* keyOf(HKEY key)
{
    return openKeys().count(key) ? reinterpret_cast<OpenKey*>(key) : nullptr;
}

reg::HiveFile hiveFile()
{
    return reg::HiveFile(reg::HiveFile::defaultPath());
}

// The full path of `subKey` under `key`, or empty when `key` is unknown.
std::string fullPath(HKEY key, const char* subKey)
{
    std::string base;
    if (key == HKEY_CURRENT_USER)
        base = kRoot;
    else if (OpenKey* k = keyOf(key))
        base = k->path;
    else
        return {};
    if (subKey && *subKey)
        base += std::string("\\") + subKey;
    return base;
}

HKEY newHandle(std::string path)
{
    auto* k = new OpenKey{std::move(path)};
    auto* h = reinterpret_cast<HKEY__*>(k);
    openKeys().insert(h);
    return h;
}

} // namespace

LONG RegOpenKeyExA(HKEY key, const char* subKey, DWORD, REGSAM, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    const std::string path = fullPath(key, subKey);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    if (path != kRoot && !hiveFile().read().findKey(path))
        return ERROR_FILE_NOT_FOUND;
    *result = newHandle(path);
    return ERROR_SUCCESS;
}

LONG RegCreateKeyExA(HKEY key, const char* subKey, DWORD, char*, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    const std::string path = fullPath(key, subKey);
    if (path.empty())
        return ERROR_INVALID_HANDLE;
    const reg::HiveFile file = hiveFile();
    bool existed = file.read().findKey(path) != nullptr;
    if (!existed && !file.update([&](reg::Hive& h) { h.createKey(path); }))
        return ERROR_ACCESS_DENIED;
    if (disposition)
        *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = newHandle(path);
    return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, const char* valueName, DWORD*, DWORD* type, BYTE* data,
                      DWORD* dataSize)
{
    OpenKey* k = keyOf(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    const reg::Hive hive = hiveFile().read();
    const reg::Key* found = hive.findKey(k->path);
    const reg::Value* v =
        found ? reg::Hive::findValue(*found, valueName ? valueName : "") : nullptr;
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = v->type;
    const auto size = static_cast<DWORD>(v->data.size());
    if (data) {
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        if (size)
            std::memcpy(data, v->data.data(), size);
    }
    if (dataSize)
        *dataSize = size;
    return ERROR_SUCCESS;
}

LONG RegSetValueExA(HKEY key, const char* valueName, DWORD, DWORD type, const BYTE* data,
                    DWORD dataSize)
{
    OpenKey* k = keyOf(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    if (!data && dataSize)
        return ERROR_INVALID_PARAMETER;
    reg::Value v;
    v.name = valueName ? valueName : "";
    v.type = type;
    if (dataSize)
        v.data.assign(data, data + dataSize);
    const std::string path = k->path;
    const bool ok =
        hiveFile().update([&](reg::Hive& h) { reg::Hive::setValue(h.createKey(path), v); });
    return ok ? ERROR_SUCCESS : ERROR_WRITE_FAULT;
}

LONG RegCloseKey(HKEY key)
{
    // Every write is on disk already, so closing has nothing to flush.
    OpenKey* k = keyOf(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    openKeys().erase(key);
    delete k;
    return ERROR_SUCCESS;
}
