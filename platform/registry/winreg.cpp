/*
 * Carries out the registry calls on the hive file. A handle points to an OpenKey record, which
 * holds a full path and a snapshot of the file. Opening or creating a key takes the snapshot and
 * queries answer from it; a write goes through HiveFile::update, which re-reads the file under its
 * lock, and the saved hive becomes the new snapshot. A handle therefore does not see what another
 * one wrote until it writes itself or the key is opened again.
 */
#include "platform/registry/winreg.h"

#include "platform/registry/HiveFile.h"

#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace {

const std::string kRoot = "HKEY_CURRENT_USER";

struct OpenKey {
    std::string path; // from the hive root, "HKEY_CURRENT_USER\..."
    // The file as this handle last read or wrote it: a read through one
    // handle parses the file once, however many calls it takes.
    std::shared_ptr<const reg::Hive> hive;
};

// The handles now open. A handle is looked up here before it is cast, so an unknown pointer is
// refused without being dereferenced.
std::set<HKEY__*>& openKeys()
{
    static std::set<HKEY__*> keys;
    return keys;
}

// HKEY_CURRENT_USER is not in the set and gives null, so querying, setting or closing it returns
// ERROR_INVALID_HANDLE; it serves only as a base for opening and creating keys.
OpenKey* keyOf(HKEY key)
{
    return openKeys().count(key) ? reinterpret_cast<OpenKey*>(key) : nullptr;
}

// The path is worked out afresh for each call. Where it is empty, load() and update() give
// nothing, and the callers report an error.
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
    // A null or empty subkey names the key itself; "A\B" under the root gives
    // "HKEY_CURRENT_USER\A\B".
    if (subKey && *subKey)
        base += std::string("\\") + subKey;
    return base;
}

HKEY newHandle(std::string path, reg::Hive hive)
{
    auto* k = new OpenKey{std::move(path), std::make_shared<const reg::Hive>(std::move(hive))};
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
    std::optional<reg::Hive> hive = hiveFile().load();
    if (!hive)
        return ERROR_ACCESS_DENIED;
    // The root opens even when the file is missing or holds no keys yet.
    if (path != kRoot && !hive->findKey(path))
        return ERROR_FILE_NOT_FOUND;
    *result = newHandle(path, std::move(*hive));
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
    std::optional<reg::Hive> hive = file.load();
    if (!hive)
        return ERROR_ACCESS_DENIED;
    // An existing key is opened from the loaded hive alone, so the file is rewritten only when the
    // key has to be added.
    const bool existed = hive->findKey(path) != nullptr;
    if (!existed) {
        hive = file.update([&](reg::Hive& h) { h.createKey(path); });
        if (!hive)
            return ERROR_ACCESS_DENIED;
    }
    if (disposition)
        *disposition = existed ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    *result = newHandle(path, std::move(*hive));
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
    const reg::Key* found = k->hive->findKey(k->path);
    const reg::Value* v =
        found ? reg::Hive::findValue(*found, valueName ? valueName : "") : nullptr;
    if (!v)
        return ERROR_FILE_NOT_FOUND;
    if (type)
        *type = v->type;
    const auto size = static_cast<DWORD>(v->data.size());
    if (data) {
        // Nothing is copied in part: a 10-byte value asked for with room for 4 sets the size to 10
        // and returns ERROR_MORE_DATA. The type has been filled in by then.
        if (*dataSize < size) {
            *dataSize = size;
            return ERROR_MORE_DATA;
        }
        // An empty vector's data() may be null, which memcpy must not be given.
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
    // Null data with size 0 is allowed and stores an empty value.
    if (!data && dataSize)
        return ERROR_INVALID_PARAMETER;
    reg::Value v;
    v.name = valueName ? valueName : "";
    v.type = type;
    if (dataSize)
        v.data.assign(data, data + dataSize);
    const std::string path = k->path;
    // createKey finds the key in the freshly read file, or puts it back if it has gone since this
    // handle was opened.
    std::optional<reg::Hive> written =
        hiveFile().update([&](reg::Hive& h) { h.setValue(h.createKey(path), v); });
    if (!written)
        return ERROR_WRITE_FAULT;
    k->hive = std::make_shared<const reg::Hive>(std::move(*written));
    return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key)
{
    // Every write is on disk already, so closing has nothing to flush.
    OpenKey* k = keyOf(key);
    if (!k)
        return ERROR_INVALID_HANDLE;
    // Taken out of the set before the record is freed, so that the set holds only live handles.
    openKeys().erase(key);
    delete k;
    return ERROR_SUCCESS;
}
